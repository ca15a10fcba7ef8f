/*
 * Strict UTF-8 sequence checking, plus decoding and encoding of single code points; utf8_decode
 * expects a length that utf8_sequence_length has returned for the same position.
 */
#include "engine/tokenizer_utf8.h"

namespace parvelin {
namespace {

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

std::size_t utf8_sequence_length(std::string_view text, std::size_t i) {
  // Only reads bytes the remaining-length checks allow, but at(0) needs i below text.size().
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
  const unsigned char c = at(0);
  if (c < 0x80) return 1;
  const std::size_t left = text.size() - i;
  // C0 and C1 are left out because any two-byte form they start would be overlong.
  if (c >= 0xC2 && c <= 0xDF) return left >= 2 && is_continuation(at(1)) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (left < 3 || !is_continuation(at(1)) || !is_continuation(at(2))) return 0;
    // An E0 lead with a second byte below A0 would encode a code point below U+0800.
    if (c == 0xE0 && at(1) < 0xA0) return 0;   // overlong
    if (c == 0xED && at(1) >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (left < 4 || !is_continuation(at(1)) || !is_continuation(at(2)) || !is_continuation(at(3))) {
      return 0;
    }
    if (c == 0xF0 && at(1) < 0x90) return 0;   // overlong
    if (c == 0xF4 && at(1) >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

char32_t utf8_decode(std::string_view text, std::size_t i, std::size_t len) {
  auto c = static_cast<unsigned char>(text[i]);
  if (len == 1) return c;
  // The lead keeps 7 − len bits: 0x1F for two bytes, 0x0F for three, 0x07 for four; C3 A9 gives
  // (0x03 << 6) | 0x29 = U+00E9.
  char32_t code = c & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) {
    code = (code << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  }
  return code;
}

void utf8_append(std::string& out, char32_t code) {
  // The form is chosen by magnitude alone: below 0x80 one byte, below 0x800 two, below 0x10000
  // three, otherwise four.
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

}  // namespace parvelin
