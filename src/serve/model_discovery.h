// Which model image the server serves: --model, else --gguf, else the single image file of
// --model-dir. Nothing here opens the image itself.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "serve/server_cli.h"

namespace parvelin::serve {

// Compared byte for byte, case-sensitively, with the end of a file name.
inline constexpr std::string_view kModelImageSuffix = ".parvelin.gguf";

bool has_model_suffix(std::string_view file_name);

// One level of the directory, in listing order; entries are not stat'ed, so a directory or link
// with a matching name counts like a file. Fails only when the directory cannot be opened.
Expected<std::vector<std::filesystem::path>> scan_model_dir(const std::filesystem::path& dir);

Expected<std::filesystem::path> resolve_model_path(const Args& args);

}  // namespace parvelin::serve
