// Unicode-aware text helpers for prompt rendering and output parsing: trimming by the Unicode
// White_Space property and UTF-8 sequence decoding. Inputs are byte strings; bytes that do not
// form valid UTF-8 never count as white space.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace parvelin::model {

bool is_white_space(char32_t cp);

// Outcome of decoding the UTF-8 sequence that starts at one byte.
enum class Utf8Step { kValid, kInvalid, kIncomplete };
struct Utf8Decoded {
  Utf8Step step;
  size_t length;  // bytes consumed (valid), the maximal invalid subpart (invalid), or bytes present
  char32_t cp;    // meaningful only when valid
};
Utf8Decoded decode_utf8(std::string_view text, size_t pos);

// Lengths of the leading and trailing runs of white space, in bytes.
size_t leading_white_space(std::string_view text);
size_t trailing_white_space(std::string_view text);

std::string_view trim(std::string_view text);
std::string_view trim_end(std::string_view text);

// Every occurrence of `from` replaced by `to`, scanning left to right without overlap.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to);

bool starts_with(std::string_view text, std::string_view prefix);
bool ends_with(std::string_view text, std::string_view suffix);

}  // namespace parvelin::model
