/*
 * Copies each well-formed UTF-8 sequence as it is and replaces each byte that cannot start one
 * with U+FFFD. The narrowed second-byte ranges after E0, ED, F0 and F4 reject overlong forms,
 * surrogates and code points above U+10FFFF.
 */
#include "mem/utf8_lossy.h"

namespace parvelin::mem {
namespace {

// Length of the valid UTF-8 sequence starting at s[i], or 0 when it is not one.
size_t valid_sequence(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) return 1;
  size_t n = 0;
  unsigned char lo = 0x80, hi = 0xbf;
  if (c >= 0xc2 && c <= 0xdf) {
    n = 2;
  } else if (c >= 0xe0 && c <= 0xef) {
    n = 3;
    if (c == 0xe0) lo = 0xa0;
    if (c == 0xed) hi = 0x9f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    n = 4;
    if (c == 0xf0) lo = 0x90;
    if (c == 0xf4) hi = 0x8f;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  if (b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (size_t k = 2; k < n; ++k) {
    if (b(i + k) < 0x80 || b(i + k) > 0xbf) return 0;
  }
  return n;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    const size_t n = valid_sequence(bytes, i);
    if (n == 0) {
      out += "\xef\xbf\xbd";
      // Only one byte is skipped, so a cut-short E2 82 at the end yields two replacement
      // characters, one per byte.
      ++i;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

}  // namespace parvelin::mem
