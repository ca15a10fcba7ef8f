#include "launch/settings_map.h"

#include "common/format.h"

namespace parvelin::launch {
namespace {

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

settings::LoadSettings runtime_settings_map(const EffectiveConfiguration& config) {
  settings::SettingsOverlay map = settings_map_from_table(config.backend_settings);
  settings_map_set(map, settings::kCacheMbKey, std::to_string(config.cache_target_mib));
  settings_map_set(map, settings::kCacheReserveMbKey, std::to_string(config.cache_reserve_mib));
  settings_map_set(map, "DORV_CAR_THRESHOLD", display_float(config.car_threshold));
  settings_map_set(map, "DORV_CAR_WARMUP", std::to_string(config.car_warmup));
  settings_map_set(map, "DORV_CAR_IN_PROMPT", flag(config.car_in_prompt));
  settings_map_set(map, settings::kBatchedPrefillKey, flag(config.batched_prefill));
  settings_map_set(map, settings::kPrefillApproximateKey, flag(config.approximate_prefill));
  settings_map_set(map, settings::kPrefillWeightProtectKey,
                   display_float(config.prefill_weight_protect));
  settings_map_set(map, settings::kPrefillChunkKey, std::to_string(config.prefill_chunk));
  settings_map_set(map, settings::kPrefillProtectExpertsKey,
                   std::to_string(config.prefill_protect_experts));
  settings_map_set(map, "DORV_BACKFILL", flag(config.backfill));
  if (config.context_tokens) {
    settings_map_set(map, settings::kCtxSizeKey, std::to_string(*config.context_tokens));
  }
  if (config.device_index) {
    settings_map_set(map, settings::kDeviceKey, std::to_string(*config.device_index));
  }
  if (config.expert_preload_ram) {
    settings_map_set(map, "DORV_EXPERT_PRELOAD_RAM", *config.expert_preload_ram);
  }
  if (config.next_layer_backfill) settings_map_set(map, "DORV_NEXT_LAYER_BACKFILL", "1");
  return settings::LoadSettings::from_overlay(std::move(map));
}

}  // namespace parvelin::launch
