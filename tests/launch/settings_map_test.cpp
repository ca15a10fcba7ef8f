/*
 * Tests runtime_settings_map, which turns an EffectiveConfiguration into a string map of DORV_
 * settings plus typed copies of some values. It also tests settings_map_from_table and
 * settings_map_set, which build and update such maps. base_config sets every field behind the
 * eleven entries that are always written, and kCommonEntries is the map expected from it. The
 * other tests copy that map and change or add keys. Together they fix float formatting, when
 * optional keys appear, how backend_settings pass through, the dropping of values that contain a
 * NUL, and the flow of a resolved preset with command-line overrides into the same map.
 */
#include "launch/settings_map.h"

#include <gtest/gtest.h>

#include "launch/config_fixture.h"
#include "support/temp_dir.h"

namespace parvelin::launch {
namespace {

using Entries = std::map<std::string, std::string, std::less<>>;

EffectiveConfiguration base_config() {
  EffectiveConfiguration c;
  c.preset = "balanced";
  c.quality = "balanced";
  c.cache_target_mib = 4096;
  c.cache_reserve_mib = 1024;
  c.car_threshold = 0.35f;
  c.car_warmup = 16;
  c.car_in_prompt = false;
  c.batched_prefill = true;
  c.approximate_prefill = false;
  // A zero weight must be written as "0", not "0.0", as kCommonEntries expects.
  c.prefill_weight_protect = 0.0f;
  c.prefill_chunk = 512;
  c.prefill_protect_experts = 4;
  c.backfill = true;
  return c;
}

// These are the eleven keys written for every configuration. Optional keys such as DORV_CTX_SIZE
// and DORV_DEVICE are absent unless their inputs are set.
const Entries kCommonEntries = {
    {"DORV_BACKFILL", "1"},
    {"DORV_BATCHED_PREFILL", "1"},
    {"DORV_CACHE_MB", "4096"},
    {"DORV_CACHE_RESERVE_MB", "1024"},
    {"DORV_CAR_IN_PROMPT", "0"},
    {"DORV_CAR_THRESHOLD", "0.35"},
    {"DORV_CAR_WARMUP", "16"},
    {"DORV_PREFILL_APPROXIMATE", "0"},
    {"DORV_PREFILL_CHUNK", "512"},
    {"DORV_PREFILL_PROTECT_EXPERTS", "4"},
    {"DORV_PREFILL_WEIGHT_PROTECT", "0"},
};

TEST(RuntimeSettingsMap, HoldsExactlyTheElevenCommonEntriesWithoutOptionalInputs) {
  auto load = runtime_settings_map(base_config());
  EXPECT_EQ(load.settings.entries(), kCommonEntries);
  // No context_tokens were given, so the typed context_size stays empty as well.
  EXPECT_FALSE(load.context_size.has_value());
  EXPECT_EQ(load.cache_mb, 4096);
  EXPECT_EQ(load.cache_reserve_mb, 1024u);
  EXPECT_EQ(load.prefill_chunk, 512u);
  EXPECT_TRUE(load.batched_prefill);
}

TEST(RuntimeSettingsMap, WritesOptionalEntriesOnlyWhenGiven) {
  auto c = base_config();
  c.context_tokens = 8192;
  // A device index of 0 and a preload value of "0" still produce entries, so whether the input is
  // present decides the entry, not its value.
  c.device_index = 0;
  c.expert_preload_ram = "0";
  c.next_layer_backfill = true;
  c.car_threshold = 1.0f;
  c.batched_prefill = false;
  auto load = runtime_settings_map(c);
  Entries expected = kCommonEntries;
  expected["DORV_CTX_SIZE"] = "8192";
  expected["DORV_DEVICE"] = "0";
  expected["DORV_EXPERT_PRELOAD_RAM"] = "0";
  expected["DORV_NEXT_LAYER_BACKFILL"] = "1";
  expected["DORV_CAR_THRESHOLD"] = "1";
  expected["DORV_BATCHED_PREFILL"] = "0";
  EXPECT_EQ(load.settings.entries(), expected);
  EXPECT_EQ(load.context_size, 8192u);
  EXPECT_EQ(load.device, 0);
  EXPECT_FALSE(load.batched_prefill);
}

TEST(RuntimeSettingsMap, ThresholdsUseTheShortestDecimalThatReadsBack) {
  // 0.1f is not exactly one tenth, yet the shortest decimal that reads back as the same float is
  // "0.1". 1e-7f is written as plain decimal, not in exponent form.
  const std::pair<float, const char*> cases[] = {{0.35f, "0.35"}, {1.0f, "1"},
                                                 {0.0f, "0"},     {0.1f, "0.1"},
                                                 {0.3f, "0.3"},   {1e-7f, "0.0000001"}};
  for (const auto& [value, text] : cases) {
    auto c = base_config();
    c.car_threshold = value;
    c.prefill_weight_protect = value;
    auto load = runtime_settings_map(c);
    EXPECT_EQ(load.settings.get("DORV_CAR_THRESHOLD"), text);
    EXPECT_EQ(load.settings.get("DORV_PREFILL_WEIGHT_PROTECT"), text);
  }
}

TEST(RuntimeSettingsMap, KeepsPrivateSettingsAndDropsValuesWithNul) {
  auto c = base_config();
  // The three-argument string constructor keeps the embedded NUL. A plain literal would end at it.
  c.backend_settings = {{"DORV_GLM_DSA", "0"}, {"DORV_DEBUG", std::string("a\0b", 3)}};
  auto load = runtime_settings_map(c);
  EXPECT_EQ(load.settings.get("DORV_GLM_DSA"), "0");
  EXPECT_EQ(load.settings.find_c("DORV_DEBUG"), nullptr);
  // The expected 12 entries are the 11 common ones plus DORV_GLM_DSA. DORV_DEBUG is not counted
  // because its value holds a NUL.
  EXPECT_EQ(load.settings.size(), kCommonEntries.size() + 1);
}

TEST(RuntimeSettingsMap, CarriesAResolvedPresetWithItsCommandLineOverrides) {
  parvelin::testing::TempDir dir;
  testing::write_text(dir.path() / "presets" / "demo.toml",
                      "version = 1\nquality = \"approximate\"\ncache_mb = 65536\n"
                      "cache_reserve_mb = 1536\ncar_threshold = 0.6\ncar_warmup = 4\n"
                      "car_in_prompt = true\nbatched_prefill = true\napproximate_prefill = true\n"
                      "prefill_weight_protect = 0.3\nprefill_chunk = 2048\n"
                      "prefill_protect_experts = 4\nbackfill = false\n"
                      "expert_preload_ram = \"auto\"\n[backend]\nDORV_GLM_DSA = \"0\"\n");
  // The overrides of 2048 and 512 replace the preset's 65536 and 1536, both in the map and in the
  // typed cache_mb field.
  auto config = resolve_preset(dir.path(), "demo", {.cache_mb = 2048, .cache_reserve_mb = 512});
  ASSERT_TRUE(config) << config.error().message();
  auto load = runtime_settings_map(*config);
  // The result has thirteen entries. The [backend] key DORV_GLM_DSA passes through unchanged, and
  // expert_preload_ram keeps the text "auto".
  const Entries expected = {
      {"DORV_BACKFILL", "0"},
      {"DORV_BATCHED_PREFILL", "1"},
      {"DORV_CACHE_MB", "2048"},
      {"DORV_CACHE_RESERVE_MB", "512"},
      {"DORV_CAR_IN_PROMPT", "1"},
      {"DORV_CAR_THRESHOLD", "0.6"},
      {"DORV_CAR_WARMUP", "4"},
      {"DORV_EXPERT_PRELOAD_RAM", "auto"},
      {"DORV_GLM_DSA", "0"},
      {"DORV_PREFILL_APPROXIMATE", "1"},
      {"DORV_PREFILL_CHUNK", "2048"},
      {"DORV_PREFILL_PROTECT_EXPERTS", "4"},
      {"DORV_PREFILL_WEIGHT_PROTECT", "0.3"},
  };
  EXPECT_EQ(load.settings.entries(), expected);
  EXPECT_EQ(load.cache_mb, 2048);
  EXPECT_TRUE(load.approximate_prefill);
  EXPECT_FLOAT_EQ(load.prefill_weight_protect, 0.3f);
}

TEST(SettingsMapSet, ReplacesAnEarlierValueButNeverStoresANul) {
  // The NUL value for B is dropped while the map is built, so only A remains.
  auto map = settings_map_from_table({{"A", "1"}, {"B", std::string("\0", 1)}});
  EXPECT_EQ(map.entries(), (Entries{{"A", "1"}}));
  settings_map_set(map, "A", "2");
  EXPECT_EQ(map.get("A"), "2");
  settings_map_set(map, "A", std::string("3\0", 2));
  EXPECT_EQ(map.get("A"), "2");
  settings_map_set(map, "C", std::string("x\0", 2));
  EXPECT_EQ(map.entries(), (Entries{{"A", "2"}}));
}

}  // namespace
}  // namespace parvelin::launch
