// Helpers for tests of the data-directory readers: TOML texts built from a base record with some
// keys replaced or removed, and files written under a temporary assets directory.
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace parvelin::launch::testing {

// (key, TOML value text); a value of nullopt removes the key, an unknown key is appended.
using TomlEdits = std::vector<std::pair<std::string, std::optional<std::string>>>;

inline std::string toml_text(const std::vector<std::pair<std::string, std::string>>& base,
                             const TomlEdits& edits) {
  std::vector<std::pair<std::string, std::optional<std::string>>> rows(base.begin(), base.end());
  for (const auto& [key, value] : edits) {
    auto it = std::find_if(rows.begin(), rows.end(), [&](const auto& r) { return r.first == key; });
    if (it != rows.end()) {
      it->second = value;
    } else {
      rows.emplace_back(key, value);
    }
  }
  std::string text;
  for (const auto& [key, value] : rows) {
    if (value) text += key + " = " + *value + "\n";
  }
  return text;
}

inline void write_text(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

}  // namespace parvelin::launch::testing
