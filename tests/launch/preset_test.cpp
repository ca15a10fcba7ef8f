/*
 * Tests preset handling from text to effective configuration. `parse_preset_toml` does typed
 * reading of thirteen required keys and three optional ones. `normalise_expert_preload_ram`
 * reduces the loosely typed preload value to one text. `resolve_preset` checks the preset name,
 * reads `presets/<name>.toml` under a data directory, applies overrides, and runs value checks in
 * a fixed order. Parser errors carry a line and column that `toml_error_with_source` turns into a
 * caret excerpt. A final test resolves every preset file in the source data directories.
 */
#include "launch/preset.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "launch/config_fixture.h"
#include "support/temp_dir.h"

namespace parvelin::launch {
namespace {

using testing::TomlEdits;

const std::vector<std::pair<std::string, std::string>> kBasePreset = {
    {"version", "1"},
    {"quality", "\"balanced\""},
    {"cache_mb", "4096"},
    {"cache_reserve_mb", "1024"},
    {"car_threshold", "0.35"},
    {"car_warmup", "16"},
    {"car_in_prompt", "false"},
    {"batched_prefill", "true"},
    {"approximate_prefill", "false"},
    {"prefill_weight_protect", "0.5"},
    {"prefill_chunk", "512"},
    {"prefill_protect_experts", "4"},
    {"backfill", "true"},
};

std::string preset_text(const TomlEdits& edits = {}) {
  return testing::toml_text(kBasePreset, edits);
}

// The thirteen base keys followed by the optional `expert_preload_ram`, `next_layer_backfill` and
// `backend`, in the order the unknown-field message lists them.
const char* kSixteenKeys =
    "`version`, `quality`, `cache_mb`, `cache_reserve_mb`, `car_threshold`, `car_warmup`, "
    "`car_in_prompt`, `batched_prefill`, `approximate_prefill`, `prefill_weight_protect`, "
    "`prefill_chunk`, `prefill_protect_experts`, `backfill`, `expert_preload_ram`, "
    "`next_layer_backfill`, `backend`";

// Optional keys left out come back empty: preload as nullopt, next-layer backfill as false, and
// backend as an empty map.
TEST(PresetParse, RequiredKeysOnlyGiveDefaultsForTheOptionalOnes) {
  auto preset = parse_preset_toml(preset_text());
  ASSERT_TRUE(preset) << preset.error().message;
  EXPECT_EQ(preset->quality, "balanced");
  EXPECT_EQ(preset->cache_mb, 4096u);
  EXPECT_FLOAT_EQ(preset->car_threshold, 0.35f);
  EXPECT_EQ(preset->prefill_chunk, 512u);
  EXPECT_FALSE(preset->expert_preload_ram.has_value());
  EXPECT_FALSE(preset->next_layer_backfill);
  EXPECT_TRUE(preset->backend.empty());
}

// The integer 1 is widened to 1.0f for a float field. The reverse is refused: `prefill_chunk =
// 1.5` is rejected.
TEST(PresetParse, IntegersAreAcceptedForTheFloatThresholds) {
  auto preset =
      parse_preset_toml(preset_text({{"car_threshold", "1"}, {"prefill_weight_protect", "0"}}));
  ASSERT_TRUE(preset) << preset.error().message;
  EXPECT_EQ(preset->car_threshold, 1.0f);
  EXPECT_EQ(preset->prefill_weight_protect, 0.0f);
}

// The backend table is stored in a std::map, so entries come back sorted by key, not in file
// order. For example, `DORV_GLM_DSA` sorts before `DORV_Z`.
TEST(PresetParse, BackendTableKeepsPrivateSettingsInKeyOrder) {
  auto preset = parse_preset_toml(preset_text(
      {{"backend", R"({ DORV_Z = "z", DORV_GLM_DSA = "0" })"}, {"next_layer_backfill", "true"}}));
  ASSERT_TRUE(preset) << preset.error().message;
  EXPECT_EQ(preset->backend,
            (std::map<std::string, std::string>{{"DORV_GLM_DSA", "0"}, {"DORV_Z", "z"}}));
  EXPECT_TRUE(preset->next_layer_backfill);
}

struct RejectCase {
  const char* name;
  TomlEdits edits;
  std::string message;
};

class PresetRejects : public ::testing::TestWithParam<RejectCase> {};

// Each instance edits the base text once and compares the parser's whole error message.
TEST_P(PresetRejects, WithTheReaderMessage) {
  auto preset = parse_preset_toml(preset_text(GetParam().edits));
  ASSERT_FALSE(preset);
  EXPECT_EQ(preset.error().message, GetParam().message);
}

// The lambda names each instance after its `name`, so a failure shows which rejection broke.
INSTANTIATE_TEST_SUITE_P(
    Cases, PresetRejects,
    ::testing::Values(
        RejectCase{"MissingBackfill", {{"backfill", std::nullopt}}, "missing field `backfill`"},
        RejectCase{"UnknownKey",
                   {{"car_dampen", "1"}},
                   std::string("unknown field `car_dampen`, expected one of ") + kSixteenKeys},
        RejectCase{"IntegerForBoolean",
                   {{"backfill", "1"}},
                   "invalid type: integer `1`, expected a boolean"},
        RejectCase{"NegativeUnsigned",
                   {{"car_warmup", "-1"}},
                   "invalid value: integer `-1`, expected u32"},
        RejectCase{"AboveU32",
                   {{"car_warmup", "4294967296"}},
                   "invalid value: integer `4294967296`, expected u32"},
        RejectCase{"FloatForSize",
                   {{"prefill_chunk", "1.5"}},
                   "invalid type: floating point `1.5`, expected usize"},
        RejectCase{"StringForFloat",
                   {{"car_threshold", "\"0.5\""}},
                   "invalid type: string \"0.5\", expected f32"},
        RejectCase{"DateForText",
                   {{"quality", "1979-05-27"}},
                   "invalid type: datetime `1979-05-27`, expected a string"},
        RejectCase{"StringForNextLayerBackfill",
                   {{"next_layer_backfill", "\"yes\""}},
                   "invalid type: string \"yes\", expected a boolean"},
        RejectCase{"BackendNotATable",
                   {{"backend", "\"x\""}},
                   "invalid type: string \"x\", expected a map"},
        RejectCase{"BackendValueNotText",
                   {{"backend", "{ DORV_GLM_DSA = 0 }"}},
                   "invalid type: integer `0`, expected a string"},
        RejectCase{"RepeatedKey",
                   {{"backfill", "true\nbackfill = false"}},
                   "duplicate key `backfill` in document root"}),
    [](const auto& info) { return std::string(info.param.name); });

// A repeated key inside the backend table is named with that table, while a repeated top-level key
// is named with the document root.
TEST(PresetParse, RepeatedKeyInTheBackendTableNamesTheTable) {
  auto preset = parse_preset_toml(preset_text() + "[backend]\nDORV_X = \"1\"\nDORV_X = \"2\"\n");
  ASSERT_FALSE(preset);
  EXPECT_EQ(preset.error().message, "duplicate key `DORV_X` in table `backend`");
}

// `backfill` is the 13th line, and `backfill = ` is eleven characters, so the value `1` starts at
// column 12. The caret line pads three spaces for the gutter and then eleven more before `^`.
TEST(PresetParse, ErrorsPointAtTheOffendingValue) {
  const std::string text = preset_text({{"backfill", "1"}});
  auto preset = parse_preset_toml(text);
  ASSERT_FALSE(preset);
  ASSERT_TRUE(preset.error().position.has_value());
  EXPECT_EQ(preset.error().position->line, 13u);
  EXPECT_EQ(preset.error().position->column, 12u);
  EXPECT_EQ(toml_error_with_source(preset.error(), text).message(),
            "invalid type: integer `1`, expected a boolean at line 13, column 12\n"
            "   |\n"
            "13 | backfill = 1\n"
            "   |            ^");
}

struct PreloadCase {
  const char* value;
  std::optional<std::string> normalised;  // nullopt: rejected
  std::string shown;                      // how a rejected value is shown
};

// Parsing keeps any TOML value for `expert_preload_ram`, and normalising then accepts only
// booleans and the exact texts auto, 0 and 1. A rejected value is shown by its type and value, so
// `"Auto"` is refused because case matters.
TEST(PresetPreload, NormalisesBooleansAndTheThreeTextsAndRejectsTheRest) {
  const PreloadCase cases[] = {
      {"true", "1", ""},
      {"false", "0", ""},
      {"\"auto\"", "auto", ""},
      {"\"0\"", "0", ""},
      {"\"1\"", "1", ""},
      {"\"true\"", std::nullopt, "String(\"true\")"},
      {"\"Auto\"", std::nullopt, "String(\"Auto\")"},
      {"1", std::nullopt, "Integer(1)"},
      {"1.0", std::nullopt, "Float(1.0)"},
      {"1979-05-27", std::nullopt, "Datetime(1979-05-27)"},
      {"[1, \"a\"]", std::nullopt, "Array([Integer(1), String(\"a\")])"},
      {"{ a = false }", std::nullopt, "Table({\"a\": Boolean(false)})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto preset = parse_preset_toml(preset_text({{"expert_preload_ram", c.value}}));
    ASSERT_TRUE(preset) << preset.error().message;
    auto normalised = normalise_expert_preload_ram(preset->expert_preload_ram);
    if (c.normalised) {
      ASSERT_TRUE(normalised) << normalised.error().message();
      EXPECT_EQ(*normalised, c.normalised);
    } else {
      ASSERT_FALSE(normalised);
      EXPECT_EQ(normalised.error().message(),
                "expert_preload_ram must be true, false, 0, 1, or auto, got " + c.shown);
    }
  }
}

class ResolvePreset : public ::testing::Test {
 protected:
  // Matches the path where `resolve_preset` looks for a named preset, so tests can write or point
  // at that file.
  std::filesystem::path preset_path(const std::string& name) const {
    return dir_.path() / "presets" / (name + ".toml");
  }
  // Always writes the file under the name `fast`, so each call replaces the preset that the
  // previous call wrote.
  Expected<EffectiveConfiguration> resolve(const TomlEdits& edits,
                                           const PresetOverrides& overrides = {}) {
    testing::write_text(preset_path("fast"), preset_text(edits));
    return resolve_preset(dir_.path(), "fast", overrides);
  }

  parvelin::testing::TempDir dir_;
};

// A field set in the overrides replaces the preset's value. Context size and device have no preset
// value, so without overrides they stay empty. A preload of `false` comes out as "0".
TEST_F(ResolvePreset, OverridesReplaceThePresetResources) {
  auto config =
      resolve({{"expert_preload_ram", "false"}, {"backend", R"({ DORV_X = "1" })"}},
              {.cache_mb = 100, .cache_reserve_mb = 7, .context_size = 8192, .device = 0});
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_EQ(config->preset, "fast");
  EXPECT_EQ(config->quality, "balanced");
  EXPECT_EQ(config->cache_target_mib, 100u);
  EXPECT_EQ(config->cache_reserve_mib, 7u);
  EXPECT_EQ(config->context_tokens, 8192u);
  EXPECT_EQ(config->device_index, 0);
  EXPECT_EQ(config->expert_preload_ram, "0");
  EXPECT_EQ(config->backend_settings.at("DORV_X"), "1");

  // With no overrides, the cache sizes come straight from the base preset's 4096 and 1024.
  auto plain = resolve({});
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(plain->cache_target_mib, 4096u);
  EXPECT_EQ(plain->cache_reserve_mib, 1024u);
  EXPECT_FALSE(plain->context_tokens.has_value());
  EXPECT_FALSE(plain->device_index.has_value());
  EXPECT_FALSE(plain->expert_preload_ram.has_value());
}

struct ResolveCase {
  const char* name;
  TomlEdits edits;
  PresetOverrides overrides;
  std::optional<std::string> message;  // nullopt: accepted
};

class ResolvePresetChecks : public ResolvePreset,
                            public ::testing::WithParamInterface<ResolveCase> {};

// A case with no message must resolve. A rejected case must fail with exactly that message and no
// cause, unlike file and parse failures, which carry one.
TEST_P(ResolvePresetChecks, InOrder) {
  auto config = resolve(GetParam().edits, GetParam().overrides);
  if (!GetParam().message) {
    EXPECT_TRUE(config) << config.error().message();
    return;
  }
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().message(), *GetParam().message);
  EXPECT_EQ(config.error().cause(), nullptr);
}

const char* kThresholds = "CAR and prefill thresholds must be between 0 and 1";

// The cases together fix the check order: version, backend key collisions, preload normalisation,
// thresholds, prefill chunk, context size, then device. A case that breaks two rules shows which
// one is reported. For example, ZeroChunk also sets context 0 but gets the chunk message.
INSTANTIATE_TEST_SUITE_P(
    Cases, ResolvePresetChecks,
    ::testing::Values(
        ResolveCase{"VersionBeforeCollision",
                    {{"version", "2"}, {"backend", R"({ DORV_CACHE_MB = "1" })"}},
                    {},
                    "unsupported preset version 2"},
        ResolveCase{"CollisionNamesTheKey",
                    {{"backend", R"({ DORV_GLM_DSA = "0", DORV_CACHE_MB = "1" })"}},
                    {},
                    "backend-private preset setting DORV_CACHE_MB collides with common policy"},
        ResolveCase{"FirstCollisionInByteOrder",
                    {{"backend", R"({ DORV_CACHE_MB = "1", DORV_BACKFILL = "1" })"}},
                    {},
                    "backend-private preset setting DORV_BACKFILL collides with common policy"},
        ResolveCase{"LowerCaseKeyIsPrivate", {{"backend", R"({ dorv_cache_mb = "1" })"}}, {}, {}},
        ResolveCase{"PreloadBeforeValidation",
                    {{"expert_preload_ram", "\"yes\""}, {"prefill_chunk", "0"}},
                    {},
                    "expert_preload_ram must be true, false, 0, 1, or auto, got String(\"yes\")"},
        ResolveCase{"ThresholdAboveOne", {{"car_threshold", "1.01"}}, {}, kThresholds},
        ResolveCase{"ThresholdNaN", {{"car_threshold", "nan"}}, {}, kThresholds},
        ResolveCase{"ProtectBelowZero", {{"prefill_weight_protect", "-0.1"}}, {}, kThresholds},
        ResolveCase{"ThresholdsAtTheBounds",
                    {{"car_threshold", "1"}, {"prefill_weight_protect", "0.0"}},
                    {},
                    {}},
        ResolveCase{"ZeroChunk",
                    {{"prefill_chunk", "0"}},
                    {.context_size = 0},
                    "prefill chunk must be greater than zero"},
        ResolveCase{"ZeroProtectedExperts", {{"prefill_protect_experts", "0"}}, {}, {}},
        ResolveCase{
            "ZeroContext", {}, {.context_size = 0}, "context size must be greater than zero"},
        ResolveCase{"ContextBeforeDevice",
                    {},
                    {.context_size = 2147483648u, .device = -1},
                    "context size does not fit the native ABI"},
        ResolveCase{"NegativeDevice", {}, {.device = -1}, "device ordinal must not be negative"},
        ResolveCase{"CacheAtTheLimit", {{"cache_mb", "2147483647"}}, {}, {}},
        ResolveCase{"CacheAboveTheLimit",
                    {{"cache_mb", "2147483648"}},
                    {},
                    "cache size does not fit the native ABI"},
        ResolveCase{
            "OverrideRescuesTheCache", {{"cache_mb", "2147483648"}}, {.cache_mb = 2147483647}, {}},
        ResolveCase{"OverrideAboveTheLimit",
                    {},
                    {.cache_mb = 2147483648u},
                    "cache size does not fit the native ABI"}),
    [](const auto& info) { return std::string(info.param.name); });

// Names outside the known set are refused before any path is built, so no file is needed. Names
// are case-sensitive, and the empty name is refused too.
TEST_F(ResolvePreset, UnknownNameIsRefusedBeforeAnyFileIsRead) {
  for (const char* name : {"Exact", "turbo", ""}) {
    auto config = resolve_preset(dir_.path(), name, {});
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error().message(), "unknown preset " + std::string(name));
  }
}

// Each file failure names the preset path. A missing file keeps the OS error as its cause, and a
// parse failure keeps the parser's message as its cause.
TEST_F(ResolvePreset, FileFailuresNameThePathAndKeepTheCause) {
  auto missing = resolve_preset(dir_.path(), "demo", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "reading preset " + preset_path("demo").string());
  ASSERT_NE(missing.error().cause(), nullptr);
  EXPECT_EQ(missing.error().cause()->message(), "No such file or directory (os error 2)");

  // This byte content fails at reading, before parsing, so the message says "reading preset".
  testing::write_text(preset_path("exact"), "version = 1\nquality = \"\xff\"\n");
  auto binary = resolve_preset(dir_.path(), "exact", {});
  ASSERT_FALSE(binary);
  EXPECT_EQ(binary.error().message(), "reading preset " + preset_path("exact").string());

  auto unparsable = resolve({{"backfill", std::nullopt}});
  ASSERT_FALSE(unparsable);
  EXPECT_EQ(unparsable.error().message(), "parsing preset " + preset_path("fast").string());
  ASSERT_NE(unparsable.error().cause(), nullptr);
  EXPECT_EQ(unparsable.error().cause()->message(), "missing field `backfill`");
}

// Walks each profile directory under the source tree's `data`. Every profile that has a `presets`
// directory must hold a file for each known preset name, and every file there must resolve with no
// overrides.
TEST(ShippedPresets, EveryPresetFileOfEveryBackendResolves) {
  const std::filesystem::path data = std::filesystem::path(PARVELIN_SOURCE_DIR) / "data";
  size_t resolved = 0;
  for (const auto& profile : std::filesystem::directory_iterator(data)) {
    const auto presets = profile.path() / "presets";
    if (!std::filesystem::is_directory(presets)) continue;
    for (std::string_view name : kPresetNames) {
      EXPECT_TRUE(std::filesystem::exists(presets / (std::string(name) + ".toml")))
          << presets << " lacks " << name;
    }
    for (const auto& file : std::filesystem::directory_iterator(presets)) {
      SCOPED_TRACE(file.path().string());
      // A file whose name is not a preset name fails as an unknown preset.
      auto config = resolve_preset(profile.path(), file.path().stem().string(), {});
      // On failure, prints the outer message and, when there is one, the cause on a new line.
      ASSERT_TRUE(config) << config.error().message()
                          << (config.error().cause() ? "\n" + config.error().cause()->message()
                                                     : "");
      ++resolved;
    }
  }
  EXPECT_GE(resolved, 16u);
}

}  // namespace
}  // namespace parvelin::launch
