// Which model image a program runs: the given image path, else the older image option's path, else
// the single image file of a model directory. Nothing here opens the image itself.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace parvelin::launch {

// Compared byte for byte, case-sensitively, with the end of a file name.
inline constexpr std::string_view kModelImageSuffix = ".parvelin.gguf";

bool has_model_suffix(std::string_view file_name);

// One level of the directory, in listing order; entries are not stat'ed, so a directory or link
// with a matching name counts like a file. Fails only when the directory cannot be opened.
Expected<std::vector<std::filesystem::path>> scan_model_dir(const std::filesystem::path& dir);

// `model` wins over `gguf`, which wins over the one image in `model_dir`; none of them fails with
// "--model PATH is required".
Expected<std::filesystem::path> resolve_model_path(
    const std::optional<std::filesystem::path>& model,
    const std::optional<std::filesystem::path>& gguf,
    const std::optional<std::filesystem::path>& model_dir);

}  // namespace parvelin::launch
