#include "settings/load_settings.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <optional>
#include <string>

namespace parvelin::settings {
namespace {

using Entries = std::map<std::string, std::string>;

SettingsOverlay overlay_of(const Entries& entries) {
  SettingsOverlay overlay;
  for (const auto& [name, value] : entries) overlay.insert(name, value);
  return overlay;
}

Entries entries_of(const SettingsOverlay& overlay) {
  return Entries(overlay.entries().begin(), overlay.entries().end());
}

LoadSettings from_one(const std::string& name, const std::string& value) {
  return LoadSettings::from_overlay(overlay_of({{name, value}}));
}

// The normalised map carries one name as the caller gave it, as canonical text, or not at all.
std::optional<std::string> normalised(const std::string& name, const std::string& value) {
  LoadSettings settings = from_one(name, value).to_overlay();
  auto it = settings.settings.entries().find(name);
  if (it == settings.settings.entries().end()) return std::nullopt;
  return it->second;
}

TEST(LoadSettings, EmptyMapNormalisesToExactlyThePrefillDefaults) {
  LoadSettings settings = LoadSettings::from_overlay(SettingsOverlay{});
  EXPECT_EQ(settings.context_size, std::nullopt);
  EXPECT_EQ(settings.cache_mb, std::nullopt);
  EXPECT_EQ(settings.cache_reserve_mb, std::nullopt);
  EXPECT_EQ(settings.device, 0);
  EXPECT_TRUE(settings.settings.empty());

  LoadSettings normal = std::move(settings).to_overlay();
  EXPECT_EQ(entries_of(normal.settings), (Entries{
                                             {"DORV_BATCHED_PREFILL", "1"},
                                             {"DORV_PREFILL_APPROXIMATE", "0"},
                                             {"DORV_PREFILL_CHUNK", "2048"},
                                             {"DORV_PREFILL_PROTECT_EXPERTS", "4"},
                                             {"DORV_PREFILL_WEIGHT_PROTECT", "0.3"},
                                         }));
}

TEST(LoadSettings, ContextSizeReadsOnlyWithinU32AndUnreadableTextIsRemoved) {
  struct Case {
    std::string text;
    std::optional<uint32_t> value;
  };
  const Case cases[] = {{" 8192 ", 8192},      {"4294967295", 4294967295u},
                        {"8k", std::nullopt},  {"0", std::nullopt},
                        {"-1", std::nullopt},  {"4294967296", std::nullopt},
                        {"auto", std::nullopt}};
  for (const auto& c : cases) {
    EXPECT_EQ(from_one("DORV_CTX_SIZE", c.text).context_size, c.value) << c.text;
    auto written = c.value ? std::optional(std::to_string(*c.value)) : std::nullopt;
    EXPECT_EQ(normalised("DORV_CTX_SIZE", c.text), written) << c.text;
  }
}

TEST(LoadSettings, CacheSizesKeepSignRulesAndCanonicalText) {
  EXPECT_EQ(from_one("DORV_CACHE_MB", "-1").cache_mb, -1);
  EXPECT_EQ(normalised("DORV_CACHE_MB", " -1"), "-1");
  EXPECT_EQ(normalised("DORV_CACHE_MB", "+0512"), "512");
  EXPECT_EQ(from_one("DORV_CACHE_MB", "2147483648").cache_mb, std::nullopt);
  EXPECT_EQ(normalised("DORV_CACHE_MB", "2147483648"), std::nullopt);
  EXPECT_EQ(from_one("DORV_CACHE_MB", "-2147483648").cache_mb, INT32_MIN);

  EXPECT_EQ(from_one("DORV_CACHE_RESERVE_MB", "0").cache_reserve_mb, 0u);
  EXPECT_EQ(from_one("DORV_CACHE_RESERVE_MB", "-5").cache_reserve_mb, std::nullopt);
  EXPECT_EQ(normalised("DORV_CACHE_RESERVE_MB", "-5"), std::nullopt);
  EXPECT_EQ(normalised("DORV_CACHE_RESERVE_MB", "9223372036854775807"), "9223372036854775807");
}

TEST(LoadSettings, DeviceIsReadButItsTextLeftAsGiven) {
  EXPECT_EQ(from_one("DORV_DEVICE", " 2 ").device, 2);
  EXPECT_EQ(from_one("DORV_DEVICE", "-3").device, -3);
  EXPECT_EQ(from_one("DORV_DEVICE", "2147483648").device, 0);
  EXPECT_EQ(from_one("DORV_DEVICE", "gpu1").device, 0);
  EXPECT_EQ(normalised("DORV_DEVICE", " 2 "), " 2 ");
  EXPECT_EQ(normalised("DORV_DEVICE", "gpu1"), "gpu1");
}

TEST(LoadSettings, PrefillSwitchesFollowTheirIntegerRules) {
  struct Case {
    std::string batched;
    bool batched_on;
    std::string approximate;
    bool approximate_on;
  };
  const Case cases[] = {
      {"yes", true, "2", true},      {"0", false, "true", false}, {"+0", false, "-1", true},
      {" -0 ", false, " 0 ", false}, {"7", true, "", false},
  };
  for (const auto& c : cases) {
    LoadSettings s = LoadSettings::from_overlay(overlay_of(
        {{"DORV_BATCHED_PREFILL", c.batched}, {"DORV_PREFILL_APPROXIMATE", c.approximate}}));
    EXPECT_EQ(s.batched_prefill, c.batched_on) << c.batched;
    EXPECT_EQ(s.approximate_prefill, c.approximate_on) << c.approximate;
    LoadSettings normal = std::move(s).to_overlay();
    EXPECT_EQ(normal.settings.get("DORV_BATCHED_PREFILL"), c.batched_on ? "1" : "0");
    EXPECT_EQ(normal.settings.get("DORV_PREFILL_APPROXIMATE"), c.approximate_on ? "1" : "0");
  }
}

TEST(LoadSettings, PrefillSizesFallBackWhenOutOfRange) {
  EXPECT_EQ(from_one("DORV_PREFILL_CHUNK", "0").prefill_chunk, 2048u);
  EXPECT_EQ(from_one("DORV_PREFILL_CHUNK", "512").prefill_chunk, 512u);
  EXPECT_EQ(normalised("DORV_PREFILL_CHUNK", "0"), "2048");
  EXPECT_EQ(from_one("DORV_PREFILL_PROTECT_EXPERTS", "0").prefill_protect_experts, 0u);
  EXPECT_EQ(from_one("DORV_PREFILL_PROTECT_EXPERTS", "-3").prefill_protect_experts, 4u);
  EXPECT_EQ(normalised("DORV_PREFILL_PROTECT_EXPERTS", "-3"), "4");
}

TEST(LoadSettings, WeightProtectTakesAnyFloatAndWritesShortestText) {
  struct Case {
    std::string text;
    std::string written;
  };
  const Case cases[] = {
      {"abc", "0.3"}, {"1e-1", "0.1"},           {"1.0", "1"}, {"-2", "-2"}, {"nan", "NaN"},
      {"inf", "inf"}, {"0.1000001", "0.1000001"}};
  for (const auto& c : cases) {
    EXPECT_EQ(normalised("DORV_PREFILL_WEIGHT_PROTECT", c.text), c.written) << c.text;
  }
  EXPECT_FLOAT_EQ(from_one("DORV_PREFILL_WEIGHT_PROTECT", "abc").prefill_weight_protect, 0.3f);
  EXPECT_TRUE(std::isnan(from_one("DORV_PREFILL_WEIGHT_PROTECT", "NaN").prefill_weight_protect));
}

TEST(LoadSettings, OtherNamesPassThroughAndTypedValuesReplaceTheirs) {
  SettingsOverlay overlay = overlay_of(
      {{"DORV_GLM_FOO", "bar"}, {"DORV_CTX_SIZE", "0016384"}, {"DORV_PREFILL_CHUNK", " 64"}});
  LoadSettings settings = LoadSettings::from_overlay(overlay);
  EXPECT_EQ(settings.settings, overlay);  // kept unchanged until normalised
  LoadSettings normal = std::move(settings).to_overlay();
  EXPECT_EQ(normal.settings.get("DORV_GLM_FOO"), "bar");
  EXPECT_EQ(normal.settings.get("DORV_CTX_SIZE"), "16384");
  EXPECT_EQ(normal.settings.get("DORV_PREFILL_CHUNK"), "64");
  EXPECT_EQ(normal.context_size, 16384u);
}

}  // namespace
}  // namespace parvelin::settings
