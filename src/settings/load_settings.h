// What a backend's load receives: the typed settings it acts on itself, and the whole overlay
// that it installs around its calls so that code underneath can read the rest by name.
#pragma once

#include <cstdint>
#include <optional>

#include "settings/setting_keys.h"
#include "settings/settings_overlay.h"

namespace parvelin::settings {

struct LoadSettings {
  std::optional<uint32_t> context_size;
  std::optional<int32_t> cache_mb;
  std::optional<uint64_t> cache_reserve_mb;
  int32_t device = 0;
  bool batched_prefill = true;
  bool approximate_prefill = false;
  float prefill_weight_protect = 0.3f;
  uint64_t prefill_chunk = 2048;
  uint64_t prefill_protect_experts = 4;
  SettingsOverlay settings;

  // Reads every typed field from the map (unreadable values fall back to their defaults or to
  // absence) and keeps the map unchanged as `settings`. Never fails.
  static LoadSettings from_overlay(SettingsOverlay overlay);

  // Writes the typed fields back into `settings` in canonical text, so that a value the caller
  // gave but that did not read never reaches code that reads settings by name.
  LoadSettings to_overlay() &&;
};

}  // namespace parvelin::settings
