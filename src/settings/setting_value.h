// How the text of a setting reads as a number. Settings come from presets, command lines and
// hand-written overrides, so surrounding white space is forgiven but nothing else is guessed.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "common/text.h"

namespace parvelin::settings {

// A trimmed, UTF-8 value of the form [+-]digits within the signed 64-bit range.
std::optional<int64_t> parse_setting_i64(std::string_view value);

// A trimmed, UTF-8 value of the form [+-](digits[.digits]|.digits|digits.)[(e|E)[+-]digits], or
// [+-]inf, infinity or nan in any letter case. Out-of-range magnitudes round to infinity or zero.
std::optional<float> parse_setting_f32(std::string_view value);

}  // namespace parvelin::settings
