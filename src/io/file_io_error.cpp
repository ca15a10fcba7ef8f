/*
 * Turns errno values into FileIoErrors without a path; llabs maps a ring result such as -5 to 5.
 */
#include "io/file_io_error.h"

#include <cstdlib>

#include "common/os_error.h"

namespace parvelin::io {

FileIoError io_error_from_errno(int32_t errno_value) {
  const int64_t magnitude = std::llabs(static_cast<int64_t>(errno_value));
  return FileIoError{"", os_error_text(static_cast<int>(magnitude))};
}

}  // namespace parvelin::io
