/*
 * Checks the benchmark's command-line arguments and resolves them into the settings map handed to
 * the model loader. resolve_bench_settings finds the runtime assets and optional frequency
 * profile, then resolve_bench_settings_at layers values in a fixed order: the preset's policy
 * settings, the computed context size, the default frequency profile, command-line overrides, then
 * extra environment pairs, each later write replacing an earlier one. validate_settings then
 * parses each known setting, enforces its range and rewrites it in canonical text. The context
 * size and the --ctx-size check both build on one bound from prompt targets, generation length and
 * smoke-test prompts.
 */
#include "bench/run_config.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string_view>
#include <system_error>

#include "bench/text_forms.h"
#include "common/format.h"
#include "common/text.h"
#include "engine/runtime_assets.h"
#include "launch/preset.h"
#include "launch/settings_map.h"
#include "launch/text_file.h"
#include "settings/load_settings.h"

namespace parvelin::bench {
namespace fs = std::filesystem;
namespace {

// The largest int32_t and int64_t values, used as the upper ends of the accepted ranges.
constexpr uint64_t kI32Max = 2147483647;
constexpr uint64_t kI64Max = 9223372036854775807ull;

// Names a preset's backend-private table may not use: the preset's own keys and the command line
// decide them.
constexpr std::array<std::string_view, 21> kCommonPolicySettings = {
    settings::kDeviceKey,
    settings::kCacheMbKey,
    settings::kCacheReserveMbKey,
    settings::kCtxSizeKey,
    settings::kCarThresholdKey,
    settings::kCarWarmupKey,
    settings::kCarInPromptKey,
    settings::kBatchedPrefillKey,
    settings::kPrefillApproximateKey,
    settings::kPrefillWeightProtectKey,
    settings::kPrefillChunkKey,
    settings::kPrefillProtectExpertsKey,
    settings::kBackfillKey,
    settings::kFreqProfileKey,
    settings::kCacheSeedAllKey,
    settings::kExpertPreloadRamKey,
    settings::kNextLayerBackfillKey,
    settings::kDs4PrefillWindowKey,
    settings::kDs4PrefillWindowKKey,
    settings::kDs4PrefillWindowLayersKey,
    settings::kDs4PrefillWindowWKey,
};

// Returns no value when the sum would pass the uint64_t maximum, so callers can report overflow
// instead of wrapping.
std::optional<uint64_t> checked_add(uint64_t a, uint64_t b) {
  if (a > std::numeric_limits<uint64_t>::max() - b) return std::nullopt;
  return a + b;
}

// The largest sequence the coherence checks may need: each prompt's bytes bound its tokens, plus
// room for the chat template and the decoding limit.
Expected<uint64_t> raise_to_smoke_bounds(const Args& a, uint64_t value) {
  // With the smoke tests skipped, their prompts add nothing to the bound.
  if (a.skip_smoke_test) return value;
  auto reasoning = checked_add(a.smoke_prompt.size(), 32);
  if (reasoning) reasoning = checked_add(*reasoning, a.smoke_max_tokens);
  if (!reasoning) return fail("reasoning smoke-test context bound overflows usize");
  auto haiku = checked_add(a.haiku_smoke_prompt.size(), 32);
  if (haiku) haiku = checked_add(*haiku, a.haiku_smoke_max_tokens);
  if (!haiku) return fail("Haiku smoke-test context bound overflows usize");
  // Example: a 100-byte smoke prompt with 64 tokens needs 196 and a 50-byte haiku prompt with 128
  // tokens needs 210, so a value of 600 stays 600 and a value of 0 becomes 210.
  return std::max({value, *reasoning, *haiku});
}

uint64_t largest_exact(const Args& a) {
  uint64_t largest = 0;
  // A target without an exact count counts as 0; targets 128 and 512 give 512.
  for (const PromptTarget& t : prompt_targets(a)) largest = std::max(largest, t.exact.value_or(0));
  return largest;
}

Expected<uint64_t> add_generation(uint64_t prompt, uint64_t generation) {
  auto sum = checked_add(prompt, generation);
  if (!sum) return fail("prompt + generation length overflows usize");
  return *sum;
}

Expected<uint64_t> required_sequence_length(const Args& a) {
  uint64_t r = 0;
  if (!a.smoke_only) {
    // Only exact prompt targets count here, so a natural-prompt run contributes just the
    // generation length before the smoke bounds.
    auto sum = add_generation(largest_exact(a), a.generation_tokens);
    if (!sum) return sum;
    r = *sum;
  }
  return raise_to_smoke_bounds(a, r);
}

Expected<void> check_limit(const char* option, const std::optional<uint64_t>& value,
                           uint64_t limit) {
  // An absent value passes; only a present value above the limit fails.
  if (value && *value > limit) {
    return fail(std::string(option) + " must not exceed " + std::to_string(limit));
  }
  return {};
}

// Runs only when smoke tests are enabled; expected answers must keep text after trim, while
// prompts need only be non-empty.
Expected<void> check_smoke_options(const Args& a) {
  if (a.skip_smoke_test) return {};
  if (a.smoke_prompt.empty()) return fail("--smoke-prompt must not be empty");
  if (trim(a.smoke_expected).empty()) return fail("--smoke-expected must not be empty");
  if (a.smoke_max_tokens == 0) return fail("--smoke-max-tokens must be greater than zero");
  if (a.haiku_smoke_prompt.empty()) return fail("--haiku-smoke-prompt must not be empty");
  if (trim(a.haiku_smoke_expected).empty()) {
    return fail("--haiku-smoke-expected must not be empty");
  }
  if (a.haiku_smoke_max_tokens == 0) {
    return fail("--haiku-smoke-max-tokens must be greater than zero");
  }
  if (a.haiku_smoke_lines == 0) return fail("--haiku-smoke-lines must be greater than zero");
  return {};
}

// Signed decimal: optional sign, one or more ASCII digits, nothing else.
template <class T>
Result<T, std::string> parse_signed(std::string_view text) {
  // Leading sign handling: from_chars does not accept '+', so the sign is dropped and only '-' is
  // put back below; "+007" parses as 7 and "-12" as -12.
  if (text.empty()) return unexpected(std::string("cannot parse integer from empty string"));
  bool negative = text.front() == '-';
  std::string_view digits = text;
  if (text.front() == '+' || text.front() == '-') digits.remove_prefix(1);
  // A lone sign or any non-digit fails here, before from_chars runs.
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return unexpected(std::string("invalid digit found in string"));
  }
  std::string plain = (negative ? "-" : "") + std::string(digits);
  T value{};
  auto [end, ec] = std::from_chars(plain.data(), plain.data() + plain.size(), value);
  // Digits were checked above, so the only error left for from_chars is a value outside T.
  if (ec == std::errc::result_out_of_range) {
    return unexpected(std::string(negative ? "number too small to fit in target type"
                                           : "number too large to fit in target type"));
  }
  return value;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  // Byte-wise comparison through std::tolower; strings of different lengths never match.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Accepts digits with an optional fraction and exponent, e.g. "1", "1.", ".5" and "2.5E-3";
// rejects ".", "e5", "1e" and any trailing text. A sign before the mantissa is left to the caller.
bool is_decimal_float(std::string_view s) {
  size_t i = 0, before = 0, after = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++before;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++after;
  }
  // A lone dot has no digits on either side and fails here.
  if (before + after == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exp;
    if (exp == 0) return false;
  }
  return i == s.size();
}

Result<float, std::string> parse_f32(std::string_view text) {
  if (text.empty()) return unexpected(std::string("cannot parse float from empty string"));
  // The sign is stripped before matching and applied at the end, so "-inf" gives negative infinity
  // and "+0.5" gives 0.5.
  bool negative = text.front() == '-';
  std::string_view body = text;
  if (text.front() == '+' || text.front() == '-') body.remove_prefix(1);
  float value = 0.0f;
  if (equals_ignoring_case(body, "inf") || equals_ignoring_case(body, "infinity")) {
    value = std::numeric_limits<float>::infinity();
  } else if (equals_ignoring_case(body, "nan")) {
    value = std::numeric_limits<float>::quiet_NaN();
  } else if (is_decimal_float(body)) {
    // strtof rounds to nearest and gives infinity beyond the float range.
    value = std::strtof(std::string(body).c_str(), nullptr);
  } else {
    return unexpected(std::string("invalid float literal"));
  }
  return negative ? -value : value;
}

Expected<void> check_reserve_setting(SettingsMap& map) {
  const std::string name = settings::kCacheReserveMbKey;
  auto it = map.find(name);
  if (it == map.end()) return {};
  auto value = parse_signed<int64_t>(trim(it->second));
  if (!value) {
    return unexpected(Error(name + " must be an integer between 0 and " + std::to_string(kI64Max) +
                                ", got " + debug_quote(it->second),
                            Error(value.error())));
  }
  // The signed parse admits negatives, which are rejected separately with a range message.
  if (*value < 0) {
    return fail(name + " must be between 0 and " + std::to_string(kI64Max) + ", got " +
                std::to_string(*value));
  }
  // Stores canonical decimal, so "+0042" becomes "42".
  it->second = std::to_string(*value);
  return {};
}

Expected<void> check_flag_setting(SettingsMap& map, const std::string& name) {
  auto it = map.find(name);
  if (it == map.end()) return {};
  std::string_view trimmed = trim(it->second);
  if (trimmed != "0" && trimmed != "1") {
    return fail(name + " must be 0 or 1, got " + debug_quote(it->second));
  }
  // Stores the trimmed form so later readers see exactly "0" or "1".
  it->second = std::string(trimmed);
  return {};
}

Expected<void> check_profile_setting(SettingsMap& map) {
  auto it = map.find(settings::kFreqProfileKey);
  if (it == map.end()) return {};
  std::string trimmed(trim(it->second));
  if (!is_regular_file_test(trimmed)) return fail("DORV_FREQ_PROFILE does not exist: " + trimmed);
  auto canonical = canonical_path_text(trimmed);
  if (!canonical) return unexpected(std::move(canonical).error());
  // Once the file is confirmed to exist, its canonical path text replaces the stored value.
  it->second = std::move(canonical).value();
  return {};
}

// Every known setting, validated and normalised in a fixed order.
Expected<void> validate_settings(SettingsMap& map) {
  // Pairs a setting name with the smallest value it may take.
  struct Integer {
    const char* name;
    int32_t minimum;
  };
  // Checks stop at the first failing setting, so this order decides which error is reported when
  // several are bad.
  for (Integer i : {Integer{settings::kDeviceKey, 0}, Integer{settings::kCacheMbKey, 0}}) {
    if (auto r = check_integer_setting(map, i.name, i.minimum); !r) return r;
  }
  if (auto r = check_reserve_setting(map); !r) return r;
  if (auto r = check_integer_setting(map, settings::kCtxSizeKey, 1); !r) return r;
  if (auto r = check_unit_interval_setting(map, settings::kCarThresholdKey); !r) return r;
  if (auto r = check_integer_setting(map, settings::kCarWarmupKey, 0); !r) return r;
  for (const char* flag :
       {settings::kCarInPromptKey, settings::kBatchedPrefillKey, settings::kPrefillApproximateKey,
        settings::kBackfillKey, settings::kNextLayerBackfillKey, settings::kDs4PrefillWindowKey}) {
    if (auto r = check_flag_setting(map, flag); !r) return r;
  }
  if (auto r = check_preload_ram_setting(map); !r) return r;
  if (auto r = check_unit_interval_setting(map, settings::kPrefillWeightProtectKey); !r) return r;
  for (Integer i :
       {Integer{settings::kPrefillChunkKey, 1}, Integer{settings::kPrefillProtectExpertsKey, 0},
        Integer{settings::kDs4PrefillWindowKKey, 1},
        Integer{settings::kDs4PrefillWindowLayersKey, 1},
        Integer{settings::kDs4PrefillWindowWKey, 1}}) {
    if (auto r = check_integer_setting(map, i.name, i.minimum); !r) return r;
  }
  return check_profile_setting(map);
}

Expected<void> insert_preset(SettingsMap& map, const launch::Preset& p) {
  auto preload = launch::normalise_expert_preload_ram(p.expert_preload_ram);
  if (!preload) return unexpected(std::move(preload).error());
  auto config = launch::preset_configuration("", p, std::move(preload).value(), {});
  // Preset policy settings go in first, so every later layer can replace them.
  for (auto& [name, value] : launch::policy_settings(config)) map[name] = std::move(value);
  return {};
}

Expected<launch::Preset> read_preset(const fs::path& preset_path) {
  auto text = launch::read_utf8_file(preset_path);
  if (!text) {
    return unexpected(Error("reading preset " + path_text(preset_path), Error(text.error().text)));
  }
  auto preset = launch::parse_preset_toml(*text);
  if (!preset) {
    return unexpected(Error("parsing preset " + path_text(preset_path),
                            launch::toml_error_with_source(preset.error(), *text)));
  }
  const launch::Preset& p = *preset;
  // Only version 1 is accepted, and the preset's cache_mb must fit the same signed 32-bit range as
  // --cache-mb.
  if (p.version != 1) return fail("unsupported preset version " + std::to_string(p.version));
  if (auto r = check_limit("preset cache_mb", p.cache_mb, kI32Max); !r) {
    return unexpected(std::move(r).error());
  }
  // Backend keys are matched exactly against the common names; one match rejects the whole preset.
  for (const auto& [key, value] : p.backend) {
    if (std::find(kCommonPolicySettings.begin(), kCommonPolicySettings.end(), key) !=
        kCommonPolicySettings.end()) {
      return fail("backend-private preset setting " + debug_quote(key) +
                  " collides with common policy");
    }
  }
  return std::move(preset).value();
}

Expected<uint64_t> context_size(const Args& a, size_t prompt_bytes) {
  uint64_t c = 0;
  if (!a.smoke_only) {
    uint64_t prompt = largest_exact(a);
    if (a.natural_prompt) {
      // A natural prompt has no exact target, so its byte length stands in for its token count,
      // plus 32 unless the prompt is raw.
      auto bound = checked_add(prompt_bytes, a.raw_prompt ? 0 : 32);
      if (!bound) return fail("natural prompt context bound overflows usize");
      prompt = *bound;
    }
    auto sum = add_generation(prompt, a.generation_tokens);
    if (!sum) return sum;
    c = *sum;
  }
  auto raised = raise_to_smoke_bounds(a, c);
  if (!raised) return raised;
  // Checked after the smoke bounds so the cap applies to the final value.
  if (*raised > kI32Max)
    return fail("required context size exceeds the native signed-integer limit");
  // The result never falls below 64: a smoke-only run with smoke tests skipped gets 64 instead of
  // 0.
  return std::max<uint64_t>(*raised, 64);
}

void insert_numeric_setting(SettingsMap& map, const std::string& name,
                            const std::optional<uint64_t>& value) {
  // An absent option leaves whatever the preset put there.
  if (value) map[name] = std::to_string(*value);
}

Expected<void> apply_overrides(SettingsMap& map, const Args& a) {
  insert_numeric_setting(map, settings::kCacheMbKey, a.cache_mb);
  insert_numeric_setting(map, settings::kCacheReserveMbKey, a.cache_reserve_mb);
  insert_numeric_setting(map, settings::kCtxSizeKey, a.ctx_size);
  if (a.device) map[settings::kDeviceKey] = std::to_string(*a.device);
  if (a.freq_profile) {
    // The file must exist before its canonical path replaces the preset's profile.
    if (!is_regular_file_test(*a.freq_profile)) {
      return fail("frequency profile does not exist: " + path_text(*a.freq_profile));
    }
    auto canonical = canonical_path_text(*a.freq_profile);
    if (!canonical) return unexpected(std::move(canonical).error());
    map[settings::kFreqProfileKey] = *canonical;
  }
  // Extra pairs are applied last and replace any earlier value, including the explicit options
  // above.
  for (const auto& [name, value] : a.extra_env) map[name] = value;
  return {};
}

}  // namespace

Expected<void> validate_bench_args(const Args& a) {
  if (!is_regular_file_test(a.model))
    return fail("model image does not exist: " + path_text(a.model));
  // Zero iterations are allowed only for smoke-only runs.
  if (a.iterations == 0 && !a.smoke_only) return fail("--iterations must be greater than zero");
  if (auto r = check_smoke_options(a); !r) return r;
  // One zero anywhere in the list fails.
  if (std::find(a.prompt_tokens.begin(), a.prompt_tokens.end(), 0u) != a.prompt_tokens.end()) {
    return fail("--prompt-tokens values must be greater than zero");
  }
  if (a.device && *a.device < 0) return fail("--device must not be negative");
  if (auto r = check_limit("--cache-mb", a.cache_mb, kI32Max); !r) return r;
  if (auto r = check_limit("--cache-reserve-mb", a.cache_reserve_mb, kI64Max); !r) return r;
  if (auto r = check_limit("--ctx-size", a.ctx_size, kI32Max); !r) return r;
  // Without --ctx-size the sequence-length check is skipped; the resolved context size comes from
  // context_size instead.
  if (!a.ctx_size) return {};
  auto required = required_sequence_length(a);
  if (!required) return unexpected(std::move(required).error());
  // Example: --ctx-size 600 with a 512-token target and 128 generated tokens fails against a
  // required 640.
  if (*a.ctx_size < *required) {
    return fail("--ctx-size " + std::to_string(*a.ctx_size) +
                " is smaller than required sequence length " + std::to_string(*required));
  }
  return {};
}

Expected<std::string> read_prompt_text(const Args& a) {
  std::string text;
  // A prompt file takes precedence over --prompt; the default prompt is used only when neither is
  // given.
  if (a.prompt_file) {
    auto read = launch::read_utf8_file(*a.prompt_file);
    if (!read) {
      return unexpected(
          Error("reading prompt file " + path_text(*a.prompt_file), Error(read.error().text)));
    }
    text = std::move(read).value();
  } else {
    text = a.prompt.value_or(kDefaultBenchPrompt);
  }
  // An empty file or empty --prompt is rejected here.
  if (text.empty()) return fail("benchmark prompt must not be empty");
  return text;
}

std::vector<PromptTarget> prompt_targets(const Args& a) {
  // A natural-prompt run gets one target with no exact count; with no --prompt-tokens the default
  // is one 512-token target; otherwise one target per value, in order, duplicates kept.
  if (a.natural_prompt) return {PromptTarget{}};
  if (a.prompt_tokens.empty()) return {PromptTarget{512}};
  std::vector<PromptTarget> targets;
  for (uint64_t n : a.prompt_tokens) targets.push_back(PromptTarget{n});
  return targets;
}

Expected<void> check_integer_setting(SettingsMap& map, const std::string& name, int32_t minimum) {
  auto it = map.find(name);
  if (it == map.end()) return {};
  // Parsed as int32_t, so text beyond that range fails in parse_signed.
  auto value = parse_signed<int32_t>(trim(it->second));
  if (!value) {
    return unexpected(
        Error(name + " must be an integer, got " + debug_quote(it->second), Error(value.error())));
  }
  if (*value < minimum) {
    return fail(name + " must be between " + std::to_string(minimum) + " and " +
                std::to_string(kI32Max) + ", got " + std::to_string(*value));
  }
  // Stores canonical decimal, e.g. "+08" becomes "8".
  it->second = std::to_string(*value);
  return {};
}

Expected<void> check_unit_interval_setting(SettingsMap& map, const std::string& name) {
  auto it = map.find(name);
  if (it == map.end()) return {};
  auto value = parse_f32(trim(it->second));
  if (!value) {
    return unexpected(
        Error(name + " must be a number, got " + debug_quote(it->second), Error(value.error())));
  }
  // NaN fails the isfinite test, as does the infinity strtof gives for a literal too large for
  // float.
  if (!std::isfinite(*value) || *value < 0.0f || *value > 1.0f) {
    return fail(name + " must be a finite number between 0 and 1, got " + debug_quote(it->second));
  }
  it->second = display_float(*value);
  return {};
}

Expected<void> check_preload_ram_setting(SettingsMap& map) {
  const std::string name = settings::kExpertPreloadRamKey;
  auto it = map.find(name);
  if (it == map.end()) return {};
  std::string_view trimmed = trim(it->second);
  // Matching is exact and case-sensitive after trim, so "Auto" is rejected.
  if (trimmed != "0" && trimmed != "1" && trimmed != "auto") {
    return fail(name + " must be 0, 1, or auto, got " + debug_quote(it->second));
  }
  it->second = std::string(trimmed);
  return {};
}

Expected<BenchSettings> resolve_bench_settings_at(const Args& a, const fs::path& assets_dir,
                                                  const std::optional<std::string>& frequency_file,
                                                  const std::optional<fs::path>& found_default,
                                                  size_t prompt_bytes) {
  // The preset file is named after the chosen policy and read from the presets folder of the
  // assets directory.
  fs::path preset_path = assets_dir / "presets" / (std::string(policy_name(a.preset)) + ".toml");
  auto preset = read_preset(preset_path);
  if (!preset) return unexpected(std::move(preset).error());
  SettingsMap map;
  if (auto r = insert_preset(map, *preset); !r) return unexpected(std::move(r).error());
  auto ctx = context_size(a, prompt_bytes);
  if (!ctx) return unexpected(std::move(ctx).error());
  map[settings::kCtxSizeKey] = std::to_string(*ctx);
  // The default profile is used only when the backend names a frequency file and one was found; if
  // canonicalisation fails, the plain path text is stored.
  if (frequency_file && found_default) {
    auto canonical = canonical_path_text(*found_default);
    map[settings::kFreqProfileKey] = canonical ? *canonical : path_text(*found_default);
  }
  if (auto r = apply_overrides(map, a); !r) return unexpected(std::move(r).error());
  // --no-freq-profile removes the profile whichever layer set it; otherwise a backend that names a
  // frequency file needs a profile from some layer.
  if (a.no_freq_profile) {
    map.erase(settings::kFreqProfileKey);
  } else if (frequency_file && map.count(settings::kFreqProfileKey) == 0) {
    return fail("could not find " + *frequency_file +
                "; pass --freq-profile PATH or --no-freq-profile");
  }
  // Checked after all layers are merged, so the setting is rejected whether the preset or an extra
  // pair supplied it.
  if (map.count(settings::kCacheSeedAllKey) > 0) {
    return fail(
        "DORV_CACHE_SEED_ALL is not supported by parvelin-bench; cache seeding is controlled by "
        "the selected frequency profile");
  }
  // Validation runs last so it normalises the final merged values.
  if (auto r = validate_settings(map); !r) return unexpected(std::move(r).error());
  return BenchSettings{std::move(map), a.preset};
}

Expected<BenchSettings> resolve_bench_settings(const Args& a, const BackendDescriptor& descriptor,
                                               size_t prompt_bytes) {
  auto assets = locate_runtime_assets(descriptor.asset_profile);
  if (!assets) return fail(std::move(assets).error());
  std::optional<fs::path> found;
  // The frequency file is searched for only when the backend descriptor names one.
  if (descriptor.frequency_file) {
    found = locate_runtime_asset_file(descriptor.asset_profile, *descriptor.frequency_file);
  }
  return resolve_bench_settings_at(a, *assets, descriptor.frequency_file, found, prompt_bytes);
}

LoadSettings load_settings_from_map(const BenchSettings& settings) {
  settings::SettingsOverlay overlay;
  // Each map entry becomes one overlay entry for the loader.
  for (const auto& [name, value] : settings.environment) overlay.insert(name, value);
  return LoadSettings::from_overlay(std::move(overlay));
}

}  // namespace parvelin::bench
