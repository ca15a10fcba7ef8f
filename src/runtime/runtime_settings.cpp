#include "runtime/runtime_settings.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <utility>

#include "common/text.h"
#include "settings/current_settings.h"
#include "settings/setting_keys.h"
#include "settings/setting_value.h"

namespace parvelin::runtime {
namespace {

std::string_view trimmed(const std::string& text) { return trim_setting(text); }

// Digits with an optional leading "+" (and "-" when |allow_minus|), no other character.
std::optional<int64_t> parse_int(std::string_view text, bool allow_minus, uint64_t max_magnitude) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || (allow_minus && text[0] == '-'))) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (value > (max_magnitude - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return negative ? -static_cast<int64_t>(value) : static_cast<int64_t>(value);
}

std::optional<double> parse_float(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto value = settings::parse_setting_f32(*text);
  if (!value) return std::nullopt;
  return static_cast<double>(*value);
}

}  // namespace

std::string_view trim_setting(std::string_view text) { return trim(text); }

std::optional<std::string> runtime_setting(std::string_view name) {
  return settings::settings_get(name);
}

bool direct_source_setting() {
  auto text = runtime_setting(settings::kParvelinDirectKey);
  if (!text) return false;
  auto value = parse_int(trimmed(*text), true, uint64_t{INT64_MAX});
  return value && *value != 0;
}

uint64_t inflight_setting() {
  auto text = runtime_setting(settings::kParvelinInflightKey);
  if (!text) return 32;
  std::string_view digits(*text);
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  if (digits.empty()) return 32;
  uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 32;
    const auto digit = static_cast<uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return 32;
    value = value * 10 + digit;
  }
  return value != 0 ? value : 32;
}

PreloadMode preload_mode_setting() {
  auto text = runtime_setting(settings::kExpertPreloadRamKey);
  if (!text) return PreloadMode::Off;
  const std::string_view v = trimmed(*text);
  if (v == "1") return PreloadMode::On;
  if (v == "auto") return PreloadMode::Auto;
  return PreloadMode::Off;
}

bool backfill_setting() {
  auto text = runtime_setting(settings::kNextLayerBackfillKey);
  if (!text) return false;
  auto value = parse_int(trimmed(*text), true, uint64_t{INT32_MAX});
  return value && *value > 0;
}

double backfill_h2d_bytes_per_sec() {
  auto gibs = parse_float(runtime_setting(settings::kNextLayerBackfillH2dGibsKey));
  const double rate = gibs && std::isfinite(*gibs) && *gibs > 0 ? *gibs : 52.0;
  return rate * 1073741824.0;
}

double backfill_scale() {
  auto scale = parse_float(runtime_setting(settings::kNextLayerBackfillScaleKey));
  if (scale && (*scale == 0.0 || (std::isfinite(*scale) && *scale > 0))) return *scale;
  return 1.0;
}

RuntimeResult<uint32_t> positive_u32_setting(std::string_view text, std::string_view name) {
  auto value = parse_int(trim_setting(text), false, UINT32_MAX);
  if (!value || *value == 0) {
    return runtime_fail(kCodeArgument, std::string(name) + " must be a positive integer");
  }
  return static_cast<uint32_t>(*value);
}

}  // namespace parvelin::runtime
