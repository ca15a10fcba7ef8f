// How the expert runtime reads its DORV_* settings from the calling thread's overlay.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/runtime_error.h"

namespace parvelin::runtime {

enum class PreloadMode : uint8_t { Off, On, Auto };

// Removes leading and trailing Unicode White_Space from UTF-8 text.
std::string_view trim_setting(std::string_view text);

// The raw value, or none when unset.
std::optional<std::string> runtime_setting(std::string_view name);

bool direct_source_setting();         // DORV_PARVELIN_DIRECT
uint64_t inflight_setting();          // DORV_PARVELIN_INFLIGHT
PreloadMode preload_mode_setting();   // DORV_EXPERT_PRELOAD_RAM
bool backfill_setting();              // DORV_NEXT_LAYER_BACKFILL
double backfill_h2d_bytes_per_sec();  // DORV_NEXT_LAYER_BACKFILL_H2D_GIBS
double backfill_scale();              // DORV_NEXT_LAYER_BACKFILL_SCALE

// A trimmed unsigned 32-bit decimal with an optional "+"; zero and anything else fail with
// "{name} must be a positive integer".
RuntimeResult<uint32_t> positive_u32_setting(std::string_view text, std::string_view name);

}  // namespace parvelin::runtime
