// Value formatting shared by every fixed message text:
//   debug_quote   a text in double quotes with escapes ("a\"b\n")
//   hex32         a 32-bit number as 0x and eight lower-case hex digits
//   display_float the shortest text that reads back to the same value, never in exponent form
//   fixed         a number with a given count of decimals
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace parvelin {

std::string debug_quote(std::string_view text);
std::string hex32(uint32_t value);
std::string display_float(float value);
std::string display_float(double value);
// As display_float, but a whole number keeps a ".0" (the debug form of a float).
std::string debug_float(float value);
std::string debug_float(double value);
std::string fixed(double value, int decimals);

// None, or Some(<debug form>) for an optional text.
inline std::string debug_optional(const std::optional<std::string>& value) {
  return value ? "Some(" + debug_quote(*value) + ")" : "None";
}

}  // namespace parvelin
