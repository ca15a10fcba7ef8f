/*
 * Reads the Qwen backend's settings from an overlay into QwenSettings. Each value is checked and,
 * when malformed or out of range, refused with an InvalidInput error; a default is used only when
 * the key is absent. read_qwen_settings reads the keys in a fixed order because some defaults
 * follow earlier results.
 */
#include "backends/qwen35moe/qwen_settings.h"

#include <optional>
#include <string>
#include <string_view>

#include "common/parse_decimal.h"
#include "common/text.h"
#include "settings/setting_keys.h"

namespace parvelin::qwen35moe {
namespace {

using settings::SettingsOverlay;

std::optional<std::string_view> trimmed(const SettingsOverlay& overlay, std::string_view name) {
  auto value = overlay.get(name);
  if (!value) return std::nullopt;
  return trim(*value);
}

Unexpected<NativeEngineError> invalid(std::string message) {
  return engine_fail(NativeErrorKind::InvalidInput, std::move(message));
}

EngineResult<uint32_t> read_checkpoints(const SettingsOverlay& overlay) {
  const std::string name = settings::kPrefixCheckpointsKey;
  auto text = trimmed(overlay, name);
  // Absent means the default of 2. A present value must parse, so "+3" gives 3, while "17" is
  // refused as above 16.
  if (!text) return uint32_t{2};
  // Digits with an optional plus sign; a minus sign is not a digit.
  auto value = parse_decimal<uint64_t>(*text);
  if (!value) {
    return invalid(name + " must be an integer from 0 through " +
                   std::to_string(kMaxPrefixCheckpoints));
  }
  if (*value > kMaxPrefixCheckpoints) {
    return invalid(name + " must not exceed " + std::to_string(kMaxPrefixCheckpoints));
  }
  return static_cast<uint32_t>(*value);
}

EngineResult<bool> read_flag(const SettingsOverlay& overlay, const std::string& name,
                             bool fallback) {
  auto text = trimmed(overlay, name);
  if (!text) return fallback;
  // Only the exact texts 0 and 1 are accepted after trimming, so "true" or "01" is refused.
  if (*text == "0") return false;
  if (*text == "1") return true;
  return invalid(name + " must be 0 or 1");
}

EngineResult<int32_t> read_min_ctx(const SettingsOverlay& overlay, const std::string& name,
                                   int32_t fallback, uint32_t limit) {
  auto text = trimmed(overlay, name);
  if (!text) return fallback;
  // Parsed as int64_t so that a negative value still reads and then fails the range check. With
  // the production shape the range is 1 through 262144.
  auto value = parse_decimal<int64_t>(*text);
  if (!value || *value < 1 || *value > int64_t{limit}) {
    return invalid(name + " must be an integer from 1 through " + std::to_string(limit));
  }
  return static_cast<int32_t>(*value);
}

}  // namespace

EngineResult<QwenSettings> read_qwen_settings(const SettingsOverlay& overlay,
                                              const QwenShape& shape) {
  QwenSettings s;
  auto checkpoints = read_checkpoints(overlay);
  if (!checkpoints) return unexpected(std::move(checkpoints).error());
  s.prefix_checkpoints = *checkpoints;
  auto split = read_flag(overlay, settings::kQwenGqaSplitKey, true);
  if (!split) return unexpected(std::move(split).error());
  s.gqa_split = *split;
  // f16_kv defaults to the gqa_split result, and group8_min_ctx defaults to 2048 or 1024 depending
  // on f16_kv. Setting only the split flag to 0 therefore gives f16_kv false and a group8 minimum
  // of 1024.
  auto f16 = read_flag(overlay, settings::kQwenGqaF16KvKey, s.gqa_split);
  if (!f16) return unexpected(std::move(f16).error());
  s.f16_kv = *f16;
  auto split_min = read_min_ctx(overlay, settings::kQwenGqaSplitMinCtxKey, 1, shape.context);
  if (!split_min) return unexpected(std::move(split_min).error());
  s.split_min_ctx = *split_min;
  auto group8_min =
      read_min_ctx(overlay, settings::kQwenGqaGroup8MinCtxKey, s.f16_kv ? 2048 : 1024,
                   shape.context);
  if (!group8_min) return unexpected(std::move(group8_min).error());
  s.group8_min_ctx = *group8_min;
  return s;
}

}  // namespace parvelin::qwen35moe
