// Whole-file reads of the data directory's small text files and of frequency profiles.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/result.h"

namespace parvelin::launch {

struct FileReadError {
  int os_error = 0;  // errno of the failed call; 0 when the bytes were read but are not UTF-8
  std::string text;  // "<description> (os error N)", or the UTF-8 complaint
};

Result<std::vector<uint8_t>, FileReadError> read_file_bytes(const std::filesystem::path& path);
// The whole file, which must be UTF-8.
Result<std::string, FileReadError> read_utf8_file(const std::filesystem::path& path);

}  // namespace parvelin::launch
