/*
 * Finds a backend profile's runtime assets by trying roots in a fixed order: the directory named
 * by the data-directory variable, then share/parvelin beside the running executable, then the
 * build-time data directory with the profile appended. locate_runtime_assets wants a root holding
 * a presets subdirectory and, once the variable is set, tries nothing else;
 * locate_runtime_asset_file wants one regular file and tries every root.
 */
#include "engine/runtime_assets.h"

#include <cstdlib>
#include <system_error>

namespace parvelin {
namespace fs = std::filesystem;

namespace {

std::vector<fs::path> components(const fs::path& path) {
  std::vector<fs::path> parts;
  for (const auto& part : path) {
    if (!part.empty()) parts.push_back(part);
  }
  // A trailing separator leaves an empty last element; whole components only.
  return parts;
}

bool ends_with_components(const fs::path& path, const fs::path& suffix) {
  auto whole = components(path);
  auto tail = components(suffix);
  // Compares from the end, whole components only: /data/qwen ends with qwen but /data/myqwen does
  // not, and an empty suffix never matches.
  if (tail.empty() || tail.size() > whole.size()) return false;
  return std::equal(tail.rbegin(), tail.rend(), whole.rbegin());
}

bool has_presets_dir(const fs::path& candidate) {
  std::error_code ec;
  return fs::is_directory(candidate / "presets", ec);
}

std::optional<fs::path> running_executable() {
  std::error_code ec;
  // Read through the Linux procfs link; any failure just means no executable-relative roots.
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  return exe;
}

}  // namespace

std::vector<fs::path> asset_dir_candidates(const fs::path& base, const std::string& profile) {
  // A base already ending in the profile does not get it twice; base /assets with profile p gives
  // /assets/p, then /assets.
  if (ends_with_components(base, profile)) return {base};
  return {base / profile, base};
}

std::vector<fs::path> exe_relative_asset_candidates(const fs::path& executable,
                                                    const std::string& profile) {
  fs::path dir = executable.parent_path();
  // An executable path without a directory yields no candidates.
  if (dir.empty()) return {};
  // /opt/x/bin/tool gives /opt/x/bin/../share/parvelin with the profile appended, then without it.
  fs::path share = dir / ".." / "share" / "parvelin";
  return {share / profile, share};
}

std::optional<fs::path> first_dir_with_presets(const std::vector<fs::path>& candidates) {
  for (const auto& candidate : candidates) {
    if (has_presets_dir(candidate)) return candidate;
  }
  return std::nullopt;
}

std::optional<fs::path> locate_runtime_asset_file(const std::string& profile,
                                                  const fs::path& relative) {
  std::vector<fs::path> roots;
  if (const char* value = std::getenv(kDataDirVariable)) {
    roots = asset_dir_candidates(fs::path(value), profile);
  }
  if (auto exe = running_executable()) {
    for (auto& root : exe_relative_asset_candidates(*exe, profile)) roots.push_back(root);
  }
  roots.push_back(fs::path(PARVELIN_BUILD_DATA_DIR) / profile);
  for (const fs::path& root : roots) {
    std::error_code ec;
    if (fs::is_regular_file(root / relative, ec)) return root / relative;
  }
  return std::nullopt;
}

Result<fs::path, std::string> locate_runtime_assets(const std::string& profile) {
  if (const char* value = std::getenv(kDataDirVariable)) {
    fs::path base(value);
    // A set variable is final: when none of its candidates has presets, the search fails here.
    if (auto found = first_dir_with_presets(asset_dir_candidates(base, profile))) return *found;
    return unexpected(std::string(kDataDirVariable) + "=" + base.string() +
                      " does not contain assets for backend profile " + profile);
  }
  if (auto exe = running_executable()) {
    if (auto found = first_dir_with_presets(exe_relative_asset_candidates(*exe, profile))) {
      return *found;
    }
  }
  fs::path fallback = fs::path(PARVELIN_BUILD_DATA_DIR) / profile;
  if (has_presets_dir(fallback)) return fallback;
  return unexpected("unable to locate runtime assets for backend profile " + profile + "; set " +
                    kDataDirVariable);
}

}  // namespace parvelin
