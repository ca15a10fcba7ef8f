// The error of positional file reads: the file's path (open failures only) and a message.
#pragma once

#include <cstdint>
#include <string>

#include "common/result.h"

namespace parvelin::io {

struct FileIoError {
  std::string path;  // empty for read and buffer failures
  std::string message;
};

template <class T>
using IoResult = Result<T, FileIoError>;

// A FileIoError with an empty path and "<description> (os error N)" for |errno_value| of either
// sign.
FileIoError io_error_from_errno(int32_t errno_value);

}  // namespace parvelin::io
