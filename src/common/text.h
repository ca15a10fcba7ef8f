// The text rules every reader of outside bytes shares: UTF-8 validation and decoding, the Unicode
// White_Space property, trimming by it, and lossy conversion to UTF-8. Inputs are byte strings;
// bytes that do not form valid UTF-8 never count as white space.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace parvelin {

// No overlong forms, no surrogates, nothing above U+10FFFF, no truncated sequence.
bool is_valid_utf8(std::string_view bytes);

// Outcome of decoding the UTF-8 sequence that starts at one byte.
enum class Utf8Step { kValid, kInvalid, kIncomplete };
struct Utf8Decoded {
  Utf8Step step;
  size_t length;  // bytes consumed (valid), the maximal invalid subpart (invalid), or bytes present
  char32_t cp;    // meaningful only when valid
};
Utf8Decoded decode_utf8(std::string_view text, size_t pos);

// The Unicode White_Space property.
bool is_white_space(char32_t cp);

// Lengths of the leading and trailing runs of white space, in bytes.
size_t leading_white_space(std::string_view text);
size_t trailing_white_space(std::string_view text);

std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);

// `bytes` with every ill-formed sequence replaced by U+FFFD (one per maximal subpart); a truncated
// sequence at the end becomes one U+FFFD.
std::string lossy_utf8(std::string_view bytes);
// The same, except that a truncated sequence at the end is left out and its length stored in
// `incomplete_tail` (0 when there is none), so that a caller can complete it with later bytes.
std::string lossy_utf8(std::string_view bytes, size_t* incomplete_tail);

}  // namespace parvelin
