/*
 * Turns a named preset file from the runtime-assets directory into an EffectiveConfiguration.
 * resolve_preset checks the name against kPresetNames, reads presets/<name>.toml and parses it
 * with the strict TOML reader. It then requires version 1, rejects backend-private keys that equal
 * a common policy setting, and normalises expert_preload_ram. Finally it merges the preset with
 * the overrides and range-checks the result. The first failing step ends the resolution.
 */
#include "launch/preset.h"

#include <algorithm>

#include "engine/runtime_assets.h"
#include "launch/text_file.h"

namespace parvelin::launch {
namespace {

std::optional<std::string_view> colliding_backend_key(
    const std::map<std::string, std::string>& backend) {
  // The map is ordered by key bytes, so the first collision found is the one reported.
  for (const auto& [key, value] : backend) {
    // Keys are compared byte for byte, so a backend key that differs from a common setting only in
    // case does not collide.
    if (std::find(kCommonPolicySettings.begin(), kCommonPolicySettings.end(), key) !=
        kCommonPolicySettings.end()) {
      return key;
    }
  }
  return std::nullopt;
}

}  // namespace

EffectiveConfiguration preset_configuration(std::string_view name, Preset preset,
                                            std::optional<std::string> preload,
                                            const PresetOverrides& overrides) {
  EffectiveConfiguration c;
  c.preset = std::string(name);
  c.quality = std::move(preset.quality);
  c.expert_preload_ram = std::move(preload);
  // Context size and device come only from the overrides, so both stay empty unless given.
  c.context_tokens = overrides.context_size;
  c.device_index = overrides.device;
  // A given override replaces the preset's value outright, even when it is zero; e.g. a cache_mb
  // override of 0 with a preset cache_mb of 4096 yields 0.
  c.cache_target_mib = overrides.cache_mb.value_or(preset.cache_mb);
  c.cache_reserve_mib = overrides.cache_reserve_mb.value_or(preset.cache_reserve_mb);
  c.prefill_chunk = preset.prefill_chunk;
  c.prefill_protect_experts = preset.prefill_protect_experts;
  // preset is taken by value, so its quality string and backend table are moved out instead of
  // copied.
  c.backend_settings = std::move(preset.backend);
  c.car_threshold = preset.car_threshold;
  c.prefill_weight_protect = preset.prefill_weight_protect;
  c.car_warmup = preset.car_warmup;
  c.car_in_prompt = preset.car_in_prompt;
  c.batched_prefill = preset.batched_prefill;
  c.approximate_prefill = preset.approximate_prefill;
  c.backfill = preset.backfill;
  c.next_layer_backfill = preset.next_layer_backfill;
  return c;
}

namespace {

bool unit_interval(float x) { return x >= 0.0f && x <= 1.0f; }  // false for NaN

Expected<void> validate(const EffectiveConfiguration& c) {
  // Both values must lie in the closed range from 0 to 1.
  if (!unit_interval(c.car_threshold) || !unit_interval(c.prefill_weight_protect)) {
    return fail("CAR and prefill thresholds must be between 0 and 1");
  }
  if (c.prefill_chunk == 0) return fail("prefill chunk must be greater than zero");
  // An absent context size passes; only a given zero or a value above kNativeAbiLimit fails.
  if (c.context_tokens && *c.context_tokens == 0) {
    return fail("context size must be greater than zero");
  }
  if (c.context_tokens && *c.context_tokens > kNativeAbiLimit) {
    return fail("context size does not fit the native ABI");
  }
  if (c.device_index && *c.device_index < 0) return fail("device ordinal must not be negative");
  // The cache target uses the same limit as the context size: a value equal to kNativeAbiLimit
  // passes, and one more fails.
  if (c.cache_target_mib > kNativeAbiLimit) return fail("cache size does not fit the native ABI");
  return {};
}

}  // namespace

TomlResult<Preset> parse_preset_toml(std::string_view text) {
  auto document = parse_toml_document(text);
  if (!document) return unexpected(std::move(document).error());
  Preset p;
  // Thirteen keys are required, while expert_preload_ram, next_layer_backfill and the backend
  // table may be absent; expert_preload_ram is read raw because it may be a boolean or a string.
  const TomlField fields[] = {
      {"version", true, into(p.version, read_toml_u32)},
      {"quality", true, into(p.quality, read_toml_string)},
      {"cache_mb", true, into(p.cache_mb, read_toml_u64)},
      {"cache_reserve_mb", true, into(p.cache_reserve_mb, read_toml_u64)},
      {"car_threshold", true, into(p.car_threshold, read_toml_f32)},
      {"car_warmup", true, into(p.car_warmup, read_toml_u32)},
      {"car_in_prompt", true, into(p.car_in_prompt, read_toml_bool)},
      {"batched_prefill", true, into(p.batched_prefill, read_toml_bool)},
      {"approximate_prefill", true, into(p.approximate_prefill, read_toml_bool)},
      {"prefill_weight_protect", true, into(p.prefill_weight_protect, read_toml_f32)},
      {"prefill_chunk", true, into(p.prefill_chunk, read_toml_usize)},
      {"prefill_protect_experts", true, into(p.prefill_protect_experts, read_toml_usize)},
      {"backfill", true, into(p.backfill, read_toml_bool)},
      {"expert_preload_ram", false, into(p.expert_preload_ram, read_toml_raw)},
      {"next_layer_backfill", false, into(p.next_layer_backfill, read_toml_bool)},
      {"backend", false, into(p.backend, read_toml_string_table)},
  };
  auto read = read_toml_record(*document, fields);
  if (!read) return unexpected(std::move(read).error());
  return p;
}

Expected<std::filesystem::path> locate_preset_assets(const std::string& asset_profile) {
  auto found = locate_runtime_assets(asset_profile);
  if (!found) return fail(std::move(found).error());
  return std::move(found).value();
}

Expected<std::optional<std::string>> normalise_expert_preload_ram(
    const std::optional<RawTomlValue>& value) {
  if (!value) return std::optional<std::string>();
  // A boolean maps to "1" or "0", and the strings "0", "1" and "auto" pass through, so the result
  // is always one of those three strings or empty.
  if (value->kind == TomlKind::Boolean) {
    return std::optional<std::string>(value->boolean ? "1" : "0");
  }
  if (value->kind == TomlKind::String &&
      (value->string == "0" || value->string == "1" || value->string == "auto")) {
    return std::optional<std::string>(value->string);
  }
  // Anything else, such as the integer 1 or the string "yes", fails with the value's debug text.
  return fail("expert_preload_ram must be true, false, 0, 1, or auto, got " + value->debug);
}

Expected<EffectiveConfiguration> resolve_preset(const std::filesystem::path& assets_dir,
                                                std::string_view name,
                                                const PresetOverrides& overrides) {
  // Only names in kPresetNames are ever turned into a file path.
  if (std::find(kPresetNames.begin(), kPresetNames.end(), name) == kPresetNames.end()) {
    return fail("unknown preset " + std::string(name));
  }
  const std::filesystem::path path = assets_dir / "presets" / (std::string(name) + ".toml");
  auto text = read_utf8_file(path);
  if (!text) {
    return unexpected(Error("reading preset " + path.string(), Error(text.error().text)));
  }
  auto preset = parse_preset_toml(*text);
  if (!preset) {
    return unexpected(
        Error("parsing preset " + path.string(), toml_error_with_source(preset.error(), *text)));
  }
  // The version is checked after parsing, so a file with another version must still carry every
  // required key to get this message.
  if (preset->version != 1) {
    return fail("unsupported preset version " + std::to_string(preset->version));
  }
  // This check runs before preload normalisation, so a collision is reported even when
  // expert_preload_ram is also invalid.
  if (auto key = colliding_backend_key(preset->backend)) {
    return fail("backend-private preset setting " + std::string(*key) +
                " collides with common policy");
  }
  auto preload = normalise_expert_preload_ram(preset->expert_preload_ram);
  if (!preload) return unexpected(std::move(preload).error());
  // validate runs on the merged result, so override values are range-checked as well as preset
  // values.
  EffectiveConfiguration config =
      preset_configuration(name, std::move(preset).value(), std::move(preload).value(), overrides);
  auto valid = validate(config);
  if (!valid) return unexpected(std::move(valid).error());
  return config;
}

}  // namespace parvelin::launch
