// The DORV_* settings the server hands to a backend at load, built once from the effective run
// configuration. Settings reach backends only through this map, never through the environment.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "launch/preset.h"
#include "settings/load_settings.h"
#include "settings/settings_overlay.h"

namespace parvelin::launch {

// A settings map holding every (name, value) pair of the table whose value can be stored.
settings::SettingsOverlay settings_map_from_table(const std::map<std::string, std::string>& table);

// Stores the value under the name, replacing an earlier one. A value containing a NUL byte cannot
// be handed on as C text: the call then leaves the map as it was.
void settings_map_set(settings::SettingsOverlay& map, std::string name, std::string_view value);

// The one mapping from a run configuration to settings: the backend-private settings, then the
// common run settings over them (cache sizes, routing and prefill policy, backfill, expert
// preloading, and the context size and device when given), each in canonical text.
std::map<std::string, std::string> policy_settings(const EffectiveConfiguration& config);

// The same settings read into LoadSettings. Never fails.
settings::LoadSettings runtime_settings_map(const EffectiveConfiguration& config);

}  // namespace parvelin::launch
