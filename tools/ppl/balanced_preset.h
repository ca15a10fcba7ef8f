// The two cache defaults every perplexity run takes from the balanced run preset.
#pragma once

#include <cstdint>
#include <filesystem>

#include "common/error.h"

namespace parvelin::ppl {

struct ResourcePreset {
  uint64_t cache_mb = 0;          // expert-cache size in MiB
  uint64_t cache_reserve_mb = 0;  // memory reserve outside the expert cache in MiB
};

// Reads presets/balanced.toml below the runtime-assets directory; every key but the two top-level
// integers is skipped unread.
Expected<ResourcePreset> load_balanced_preset(const std::filesystem::path& assets_dir);

// The same reading rules over text already in memory; `path_text` names the file in messages.
Expected<ResourcePreset> parse_balanced_preset(std::string_view text, const std::string& path_text);

}  // namespace parvelin::ppl
