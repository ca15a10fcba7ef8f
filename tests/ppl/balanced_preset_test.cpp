#include "ppl/balanced_preset.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace parvelin::ppl {
namespace {

constexpr const char* kFullPreset = R"(version = 2
quality = "balanced"
cache_mb = 8192
cache_reserve_mb = 2048
car_threshold = 0.35
car_warmup = 0
car_in_prompt = false
batched_prefill = true
approximate_prefill = false
prefill_weight_protect = 0.5
prefill_chunk = 512
prefill_protect_experts = 4
backfill = false
[backend]
mode = "x"
)";

TEST(BalancedPreset, ReadsOnlyTheTwoTopLevelIntegers) {
  struct Case {
    std::string text;
    uint64_t cache_mb, reserve;
  } cases[] = {
      {kFullPreset, 8192, 2048},
      {"cache_mb = 0x2000\ncache_reserve_mb = 0\n", 8192, 0},
      {"cache_mb = 1_000\ncache_reserve_mb = 0o17\nother = [1, \"x\"]\n", 1000, 15},
      {"cache_mb = 4294967296\ncache_reserve_mb = 0b11\n", 4294967296, 3},
  };
  for (const auto& c : cases) {
    auto preset = parse_balanced_preset(c.text, "p");
    ASSERT_TRUE(preset) << c.text << preset.error().cause()->message();
    EXPECT_EQ(preset->cache_mb, c.cache_mb);
    EXPECT_EQ(preset->cache_reserve_mb, c.reserve);
  }
}

TEST(BalancedPreset, BadOrMissingValuesFailAsParsingErrors) {
  const char* cases[] = {
      "cache_mb = 8192\n",
      "[t]\ncache_mb = 1\ncache_reserve_mb = 2\n",
      "cache_mb = -1\ncache_reserve_mb = 2\n",
      "cache_mb = 8192.0\ncache_reserve_mb = 2\n",
      "cache_mb = \"8192\"\ncache_reserve_mb = 2\n",
      "cache_mb = 1\ncache_reserve_mb = true\n",
      "cache_mb = 1\ncache_mb = 2\ncache_reserve_mb = 2\n",
      "cache_mb = \n",
  };
  for (const char* text : cases) {
    auto preset = parse_balanced_preset(text, "/d/presets/balanced.toml");
    ASSERT_FALSE(preset) << text;
    EXPECT_EQ(preset.error().message(), "parsing balanced preset /d/presets/balanced.toml");
    ASSERT_NE(preset.error().cause(), nullptr);
  }
}

TEST(BalancedPreset, LoadsFromTheAssetsDirectoryAndNamesAMissingFile) {
  auto dir = std::filesystem::temp_directory_path() / ("ppl_preset_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir / "presets");
  auto missing = load_balanced_preset(dir);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "reading balanced preset " + (dir / "presets/balanced.toml").string());
  ASSERT_NE(missing.error().cause(), nullptr);
  std::ofstream(dir / "presets/balanced.toml") << kFullPreset;
  auto loaded = load_balanced_preset(dir);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->cache_mb, 8192u);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace parvelin::ppl
