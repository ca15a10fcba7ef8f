#include "settings/setting_value.h"

#include <locale.h>

#include <clocale>
#include <cstdlib>
#include <string>

#include "common/text.h"

namespace parvelin::settings {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

size_t skip_digits(std::string_view text, size_t i) {
  while (i < text.size() && is_digit(text[i])) ++i;
  return i;
}

bool equals_ignoring_case(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

bool is_decimal_number(std::string_view text) {
  size_t int_end = skip_digits(text, 0);
  bool has_digits = int_end > 0;
  size_t i = int_end;
  if (i < text.size() && text[i] == '.') {
    size_t frac_end = skip_digits(text, i + 1);
    has_digits = has_digits || frac_end > i + 1;
    i = frac_end;
  }
  if (!has_digits) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    size_t exp_end = skip_digits(text, i);
    if (exp_end == i) return false;
    i = exp_end;
  }
  return i == text.size();
}

// strtof follows the process locale; settings always use a decimal point.
locale_t c_locale() {
  static locale_t locale = newlocale(LC_ALL_MASK, "C", nullptr);
  return locale;
}

}  // namespace

std::optional<int64_t> parse_setting_i64(std::string_view value) {
  if (!is_valid_utf8(value)) return std::nullopt;
  std::string_view text = trim(value);
  bool negative = !text.empty() && text.front() == '-';
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
  if (text.empty() || skip_digits(text, 0) != text.size()) return std::nullopt;
  // Accumulate towards the negative side, which holds one value more than the positive one.
  int64_t result = 0;
  for (char c : text) {
    int digit = c - '0';
    if (result < (INT64_MIN + digit) / 10) return std::nullopt;
    result = result * 10 - digit;
  }
  if (negative) return result;
  if (result == INT64_MIN) return std::nullopt;
  return -result;
}

std::optional<float> parse_setting_f32(std::string_view value) {
  if (!is_valid_utf8(value)) return std::nullopt;
  std::string_view text = trim(value);
  std::string_view body = text;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) body.remove_prefix(1);
  bool special = equals_ignoring_case(body, "inf") || equals_ignoring_case(body, "infinity") ||
                 equals_ignoring_case(body, "nan");
  if (!special && !is_decimal_number(body)) return std::nullopt;
  std::string owned(text);
  return strtof_l(owned.c_str(), nullptr, c_locale());
}

}  // namespace parvelin::settings
