// Strict decimal integers for command lines: an optional "+" (or "-" for signed types), at least
// one digit, nothing else, and a value within T's range. Octal and hexadecimal forms, which some
// parsers accept on their own, are refused.
#pragma once

#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace parvelin {

inline bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

template <class T>
std::optional<T> parse_decimal(std::string_view text) {
  bool negative = false;
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
  } else if (std::is_signed_v<T> && !text.empty() && text.front() == '-') {
    negative = true;
    text.remove_prefix(1);
  }
  if (!all_digits(text)) return std::nullopt;
  std::string digits = negative ? "-" + std::string(text) : std::string(text);
  T value{};
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

}  // namespace parvelin
