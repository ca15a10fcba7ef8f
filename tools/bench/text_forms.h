// Path forms shared by the benchmark's messages and settings: paths as display text, canonical
// paths and the regular-file test.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.h"

namespace parvelin::bench {

// The path as text; byte sequences that are not UTF-8 become U+FFFD.
std::string path_text(const std::filesystem::path& path);
// Absolute, links and dot components resolved; "resolving <path>" over the system error.
Expected<std::string> canonical_path_text(const std::filesystem::path& path);
// The path, links followed, names a regular file; a failed query counts as no.
bool is_regular_file_test(const std::filesystem::path& path);

}  // namespace parvelin::bench
