#include "settings/load_settings.h"

#include <limits>
#include <string>

#include "common/format.h"
#include "settings/setting_value.h"

namespace parvelin::settings {
namespace {

// The integer value of `name` when it reads and lies within [low, high].
std::optional<int64_t> integer_in(const SettingsOverlay& overlay, const char* name, int64_t low,
                                  int64_t high) {
  auto value = overlay_get_i64(overlay, name);
  if (!value || *value < low || *value > high) return std::nullopt;
  return value;
}

std::optional<float> float_value(const SettingsOverlay& overlay, const char* name) {
  auto it = overlay.entries().find(std::string_view(name));
  if (it == overlay.entries().end()) return std::nullopt;
  return parse_setting_f32(it->second);
}

constexpr int64_t kI64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t kI32Min = std::numeric_limits<int32_t>::min();
constexpr int64_t kI32Max = std::numeric_limits<int32_t>::max();
constexpr int64_t kU32Max = std::numeric_limits<uint32_t>::max();

}  // namespace

LoadSettings LoadSettings::from_overlay(SettingsOverlay overlay) {
  LoadSettings out;
  if (auto v = integer_in(overlay, kCtxSizeKey, 1, kU32Max)) {
    out.context_size = static_cast<uint32_t>(*v);
  }
  if (auto v = integer_in(overlay, kCacheMbKey, kI32Min, kI32Max)) {
    out.cache_mb = static_cast<int32_t>(*v);
  }
  if (auto v = integer_in(overlay, kCacheReserveMbKey, 0, kI64Max)) {
    out.cache_reserve_mb = static_cast<uint64_t>(*v);
  }
  if (auto v = integer_in(overlay, kDeviceKey, kI32Min, kI32Max)) {
    out.device = static_cast<int32_t>(*v);
  }
  if (auto v = overlay_get_i64(overlay, kBatchedPrefillKey)) out.batched_prefill = *v != 0;
  if (auto v = overlay_get_i64(overlay, kPrefillApproximateKey)) out.approximate_prefill = *v != 0;
  if (auto v = float_value(overlay, kPrefillWeightProtectKey)) out.prefill_weight_protect = *v;
  if (auto v = integer_in(overlay, kPrefillChunkKey, 1, kI64Max)) {
    out.prefill_chunk = static_cast<uint64_t>(*v);
  }
  if (auto v = integer_in(overlay, kPrefillProtectExpertsKey, 0, kI64Max)) {
    out.prefill_protect_experts = static_cast<uint64_t>(*v);
  }
  out.settings = std::move(overlay);
  return out;
}

LoadSettings LoadSettings::to_overlay() && {
  SettingsOverlay& map = settings;
  map.remove(kCtxSizeKey);
  map.remove(kCacheMbKey);
  map.remove(kCacheReserveMbKey);
  if (context_size) map.insert(kCtxSizeKey, std::to_string(*context_size));
  if (cache_mb) map.insert(kCacheMbKey, std::to_string(*cache_mb));
  if (cache_reserve_mb) map.insert(kCacheReserveMbKey, std::to_string(*cache_reserve_mb));
  map.insert(kBatchedPrefillKey, batched_prefill ? "1" : "0");
  map.insert(kPrefillApproximateKey, approximate_prefill ? "1" : "0");
  map.insert(kPrefillWeightProtectKey, display_float(prefill_weight_protect));
  map.insert(kPrefillChunkKey, std::to_string(prefill_chunk));
  map.insert(kPrefillProtectExpertsKey, std::to_string(prefill_protect_experts));
  return std::move(*this);
}

}  // namespace parvelin::settings
