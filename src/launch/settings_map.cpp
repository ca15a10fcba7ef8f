/*
 * Turns an effective run configuration into the text settings a backend loads. policy_settings
 * lays the common run values over the backend-private table, and runtime_settings_map copies that
 * table into an overlay and reads it into LoadSettings.
 */
#include "launch/settings_map.h"

#include "common/format.h"
#include "settings/setting_keys.h"

namespace parvelin::launch {
namespace {

// Booleans are written as "1" or "0".
const char* flag(bool value) { return value ? "1" : "0"; }

}  // namespace

settings::SettingsOverlay settings_map_from_table(const std::map<std::string, std::string>& table) {
  settings::SettingsOverlay map;
  for (const auto& [name, value] : table) map.insert(name, value);
  return map;
}

void settings_map_set(settings::SettingsOverlay& map, std::string name, std::string_view value) {
  map.insert(std::move(name), value);
}

std::map<std::string, std::string> policy_settings(const EffectiveConfiguration& config) {
  // Starting from the backend-private table lets each common key below replace any entry of the
  // same name.
  std::map<std::string, std::string> map = config.backend_settings;
  map[settings::kCacheMbKey] = std::to_string(config.cache_target_mib);
  map[settings::kCacheReserveMbKey] = std::to_string(config.cache_reserve_mib);
  map[settings::kCarThresholdKey] = display_float(config.car_threshold);
  map[settings::kCarWarmupKey] = std::to_string(config.car_warmup);
  map[settings::kCarInPromptKey] = flag(config.car_in_prompt);
  map[settings::kBatchedPrefillKey] = flag(config.batched_prefill);
  map[settings::kPrefillApproximateKey] = flag(config.approximate_prefill);
  map[settings::kPrefillWeightProtectKey] = display_float(config.prefill_weight_protect);
  map[settings::kPrefillChunkKey] = std::to_string(config.prefill_chunk);
  map[settings::kPrefillProtectExpertsKey] = std::to_string(config.prefill_protect_experts);
  map[settings::kBackfillKey] = flag(config.backfill);
  // The optional values are written only when set, so an unset context size or device leaves any
  // backend-private entry under that key as it was.
  if (config.context_tokens) map[settings::kCtxSizeKey] = std::to_string(*config.context_tokens);
  if (config.device_index) map[settings::kDeviceKey] = std::to_string(*config.device_index);
  if (config.expert_preload_ram) map[settings::kExpertPreloadRamKey] = *config.expert_preload_ram;
  // Next-layer backfill is written only when on; off adds no key at all rather than "0".
  if (config.next_layer_backfill) map[settings::kNextLayerBackfillKey] = "1";
  return map;
}

settings::LoadSettings runtime_settings_map(const EffectiveConfiguration& config) {
  return settings::LoadSettings::from_overlay(settings_map_from_table(policy_settings(config)));
}

}  // namespace parvelin::launch
