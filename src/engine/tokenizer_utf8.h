// Strict UTF-8 reading for the tokenizer: the regular-expression engine runs without its own
// validity check, so every stretch handed to it must have passed this one first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace parvelin {

// Length of the well-formed UTF-8 sequence at text[i] (1 to 4), or 0 when the bytes there are
// not one (overlong forms, surrogates and code points above U+10FFFF are not well formed).
std::size_t utf8_sequence_length(std::string_view text, std::size_t i);

// Decodes the well-formed sequence of `len` bytes at text[i].
char32_t utf8_decode(std::string_view text, std::size_t i, std::size_t len);

void utf8_append(std::string& out, char32_t code);

}  // namespace parvelin
