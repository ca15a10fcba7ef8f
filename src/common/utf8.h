// Strict UTF-8 validation, shared by every reader of texts that arrive as raw bytes.
#pragma once

#include <string_view>

namespace parvelin {

// No overlong forms, no surrogates, nothing above U+10FFFF, no truncated sequence.
inline bool is_valid_utf8(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    auto c = static_cast<unsigned char>(bytes[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t extra;
    char32_t min;
    if (c >= 0xc2 && c <= 0xdf) {
      extra = 1, min = 0x80;
    } else if (c >= 0xe0 && c <= 0xef) {
      extra = 2, min = 0x800;
    } else if (c >= 0xf0 && c <= 0xf4) {
      extra = 3, min = 0x10000;
    } else {
      return false;
    }
    if (bytes.size() - i <= extra) return false;
    char32_t cp = c & (0x3f >> extra);
    for (size_t k = 1; k <= extra; ++k) {
      auto d = static_cast<unsigned char>(bytes[i + k]);
      if ((d & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3f);
    }
    if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += extra + 1;
  }
  return true;
}

}  // namespace parvelin
