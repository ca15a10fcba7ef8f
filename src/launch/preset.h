// Run presets: reviewed, named run policies ("exact", "balanced", "fast", "demo") read from
// presets/<name>.toml in the backend's runtime-assets directory, checked, and combined with the
// command line's resource overrides into the configuration the server runs with.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "launch/strict_toml.h"
#include "launch/toml_value.h"
#include "settings/setting_keys.h"

namespace parvelin::launch {

inline constexpr std::array<std::string_view, 4> kPresetNames = {"exact", "balanced", "fast",
                                                                 "demo"};

// Settings the preset's own keys and the command line decide; a backend-private setting may not
// take one of these names.
inline constexpr std::array<std::string_view, 17> kCommonPolicySettings = {
    settings::kDeviceKey,
    settings::kCacheMbKey,
    settings::kCtxSizeKey,
    settings::kBackfillKey,
    settings::kCarWarmupKey,
    settings::kFreqProfileKey,
    settings::kCarThresholdKey,
    settings::kCarInPromptKey,
    settings::kPrefillChunkKey,
    settings::kCacheSeedAllKey,
    settings::kBatchedPrefillKey,
    settings::kCacheReserveMbKey,
    settings::kExpertPreloadRamKey,
    settings::kPrefillApproximateKey,
    settings::kNextLayerBackfillKey,
    settings::kPrefillWeightProtectKey,
    settings::kPrefillProtectExpertsKey,
};

// The largest cache target and context size the backends' native interface can carry.
inline constexpr uint64_t kNativeAbiLimit = 2147483647;

struct Preset {
  uint32_t version = 0;
  std::string quality;
  uint64_t cache_mb = 0;
  uint64_t cache_reserve_mb = 0;
  float car_threshold = 0.0f;
  uint32_t car_warmup = 0;
  bool car_in_prompt = false;
  bool batched_prefill = false;
  bool approximate_prefill = false;
  float prefill_weight_protect = 0.0f;
  uint64_t prefill_chunk = 0;
  uint64_t prefill_protect_experts = 0;
  bool backfill = false;
  // Any TOML value; its normalisation decides what is allowed.
  std::optional<RawTomlValue> expert_preload_ram;
  bool next_layer_backfill = false;
  std::map<std::string, std::string> backend;  // backend-private settings
};

// The command line's resource overrides; each replaces the preset's value when given.
struct PresetOverrides {
  std::optional<uint64_t> cache_mb{};
  std::optional<uint64_t> cache_reserve_mb{};
  std::optional<uint32_t> context_size{};
  std::optional<int32_t> device{};
};

struct EffectiveConfiguration {
  std::string preset;
  std::string quality;
  std::optional<std::string> expert_preload_ram;  // "1", "0" or "auto"
  std::optional<uint32_t> context_tokens;
  std::optional<int32_t> device_index;
  uint64_t cache_target_mib = 0;
  uint64_t cache_reserve_mib = 0;
  uint64_t prefill_chunk = 0;
  uint64_t prefill_protect_experts = 0;
  std::map<std::string, std::string> backend_settings;
  float car_threshold = 0.0f;
  float prefill_weight_protect = 0.0f;
  uint32_t car_warmup = 0;
  bool car_in_prompt = false;
  bool batched_prefill = false;
  bool approximate_prefill = false;
  bool backfill = false;
  bool next_layer_backfill = false;
};

TomlResult<Preset> parse_preset_toml(std::string_view text);

// The runtime-assets directory of a backend's asset profile.
Expected<std::filesystem::path> locate_preset_assets(const std::string& asset_profile);

// The configuration a preset gives once the command line's overrides replace its values;
// `preload` is the preset's expert_preload_ram, normalised. Nothing is checked here.
EffectiveConfiguration preset_configuration(std::string_view name, Preset preset,
                                            std::optional<std::string> preload,
                                            const PresetOverrides& overrides);

Expected<EffectiveConfiguration> resolve_preset(const std::filesystem::path& assets_dir,
                                                std::string_view name,
                                                const PresetOverrides& overrides);

// "1", "0" or "auto" from a boolean or one of those three strings; anything else fails.
Expected<std::optional<std::string>> normalise_expert_preload_ram(
    const std::optional<RawTomlValue>& value);

}  // namespace parvelin::launch
