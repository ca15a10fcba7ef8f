#include "settings/setting_keys.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace parvelin::settings {
namespace {

namespace fs = std::filesystem;

std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Every source of the engine and the programs, relative to the checkout.
std::map<std::string, std::string> sources() {
  std::map<std::string, std::string> texts;
  const fs::path root(PARVELIN_SOURCE_DIR);
  for (const char* dir : {"src", "tools"}) {
    for (const auto& entry : fs::recursive_directory_iterator(root / dir)) {
      const std::string ext = entry.path().extension().string();
      if (!entry.is_regular_file() ||
          (ext != ".h" && ext != ".cpp" && ext != ".c" && ext != ".hip")) {
        continue;
      }
      texts[fs::relative(entry.path(), root).string()] = file_text(entry.path());
    }
  }
  return texts;
}

// A newcomer finds every setting in the one table: a key the code names anywhere (a reader, a
// message, a comment) that the table lacks fails here, and so does a key spelled out as a string
// anywhere but the table, which would be a reader bypassing it. Names ending in "_" are prefixes
// that comments use for a group of keys.
TEST(SettingKeyTable, HoldsEveryKeyTheEngineAndProgramsName) {
  const std::regex name(R"(DORV_[A-Z0-9_]*[A-Z0-9])");
  const std::regex literal(R"x("DORV_[A-Z0-9_]+")x");
  const auto texts = sources();
  ASSERT_GT(texts.size(), 100u) << "sources not found under " << PARVELIN_SOURCE_DIR;
  for (const auto& [path, text] : texts) {
    for (std::sregex_iterator it(text.begin(), text.end(), name), end; it != end; ++it) {
      const std::string key = it->str();
      if (text.compare(size_t(it->position() + it->length()), 1, "_") == 0) continue;
      EXPECT_NE(find_setting_key(key), nullptr) << path << " names " << key;
    }
    if (path == "src/settings/setting_keys.h") continue;
    for (std::sregex_iterator it(text.begin(), text.end(), literal), end; it != end; ++it) {
      ADD_FAILURE() << path << " spells out " << it->str() << " instead of its constant";
    }
  }
}

TEST(SettingKeyTable, NamesEachKeyOnceWithADefaultInsideItsRange) {
  std::set<std::string_view> seen;
  for (const SettingKey& key : kSettingKeys) {
    EXPECT_TRUE(seen.insert(key.name).second) << key.name << " is listed twice";
    EXPECT_TRUE(key.name.starts_with("DORV_")) << key.name;
    if (key.min && key.max) EXPECT_LE(*key.min, *key.max) << key.name;
    const bool number = key.kind == SettingKind::kInteger || key.kind == SettingKind::kFloat;
    if (!number || key.default_text.empty()) continue;
    const std::string text(key.default_text);
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    EXPECT_EQ(*end, '\0') << key.name << " default " << text;
    if (key.min) EXPECT_GE(value, *key.min) << key.name;
    if (key.max) EXPECT_LE(value, *key.max) << key.name;
  }
}

}  // namespace
}  // namespace parvelin::settings
