// Run configuration: option checks across options, the benchmark prompt text, the prompt lengths
// to measure, and the backend settings map resolved from the policy's preset and the overrides.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bench/bench_args.h"
#include "common/error.h"
#include "engine/backend.h"

namespace parvelin::bench {

// A prompt at its own token count (no count), or sized to exactly `count` tokens.
struct PromptTarget {
  std::optional<uint64_t> exact;
};

// Setting name to text value, ordered by name bytes.
using SettingsMap = std::map<std::string, std::string>;

struct BenchSettings {
  SettingsMap environment;
  Policy preset = Policy::kBalanced;
};

inline constexpr const char* kDefaultBenchPrompt = "Write a haiku about the ocean.";

Expected<void> validate_bench_args(const Args& args);
Expected<std::string> read_prompt_text(const Args& args);
std::vector<PromptTarget> prompt_targets(const Args& args);

Expected<BenchSettings> resolve_bench_settings(const Args& args,
                                               const BackendDescriptor& descriptor,
                                               size_t prompt_bytes);

// The same resolution with the asset lookups already made: the runtime-assets directory, the
// descriptor's default profile file name and where that file was found, if anywhere.
Expected<BenchSettings> resolve_bench_settings_at(
    const Args& args, const std::filesystem::path& assets_dir,
    const std::optional<std::string>& frequency_file,
    const std::optional<std::filesystem::path>& found_default_profile, size_t prompt_bytes);

LoadSettings load_settings_from_map(const BenchSettings& settings);

// Validate one entry when present and write its normalised text back.
Expected<void> check_integer_setting(SettingsMap& map, const std::string& name, int32_t minimum);
Expected<void> check_unit_interval_setting(SettingsMap& map, const std::string& name);
Expected<void> check_preload_ram_setting(SettingsMap& map);

}  // namespace parvelin::bench
