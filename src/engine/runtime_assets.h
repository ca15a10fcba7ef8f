// Finds a backend's runtime-asset directory (presets, compatibility records, default frequency
// profile) for its asset profile.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

namespace parvelin {

inline constexpr const char* kDataDirVariable = "PARVELIN_DATA_DIR";

Result<std::filesystem::path, std::string> locate_runtime_assets(const std::string& profile);

// Candidates under an explicit data directory: the directory itself when it already ends with the
// profile's path components, else the directory joined with the profile, then the directory.
std::vector<std::filesystem::path> asset_dir_candidates(const std::filesystem::path& base,
                                                        const std::string& profile);
// Candidates beside an installed executable: <dir>/../share/parvelin/<profile>, then
// <dir>/../share/parvelin.
std::vector<std::filesystem::path> exe_relative_asset_candidates(
    const std::filesystem::path& executable, const std::string& profile);
// A file below the asset roots of a profile: the candidates of PARVELIN_DATA_DIR, then those beside
// the executable, then the build's data directory; the first that names a regular file (links
// followed). A data directory without the file does not stop the search.
std::optional<std::filesystem::path> locate_runtime_asset_file(
    const std::string& profile, const std::filesystem::path& relative);

// The first candidate whose presets entry is a directory (links followed).
std::optional<std::filesystem::path> first_dir_with_presets(
    const std::vector<std::filesystem::path>& candidates);

}  // namespace parvelin
