// The Qwen backend's own settings, read once at load from the backend's overlay. Every value is
// trimmed of surrounding white space first; an unreadable value is refused, never defaulted.
#pragma once

#include <cstdint>

#include "backends/qwen35moe/shape.h"
#include "engine/native_engine_error.h"
#include "settings/settings_overlay.h"

namespace parvelin::qwen35moe {

inline constexpr uint32_t kMaxPrefixCheckpoints = 16;

struct QwenSettings {
  uint32_t prefix_checkpoints = 2;
  bool gqa_split = true;
  bool f16_kv = true;
  int32_t split_min_ctx = 1;
  int32_t group8_min_ctx = 2048;
};

// The minimum contexts may not exceed the shape's trained context. Errors are InvalidInput.
EngineResult<QwenSettings> read_qwen_settings(const settings::SettingsOverlay& overlay,
                                              const QwenShape& shape = kQwenShape);

}  // namespace parvelin::qwen35moe
