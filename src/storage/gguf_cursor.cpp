#include "storage/gguf_cursor.h"

#include <string_view>

namespace parvelin {
namespace {

constexpr uint64_t kMaxStringLen = 1ull << 20;

bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t extra;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      extra = 1, cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2, cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3, cp = c & 0x07;
    } else {
      return false;
    }
    if (s.size() - i <= extra) return false;
    for (size_t k = 1; k <= extra; ++k) {
      auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Overlong forms, surrogates and code points past U+10FFFF are not UTF-8.
    if ((extra == 2 && cp < 0x800) || (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += extra + 1;
  }
  return true;
}

}  // namespace

Expected<const uint8_t*> GgufCursor::take(uint64_t n) {
  uint64_t end = 0;
  if (__builtin_add_overflow(pos_, n, &end)) return fail("gguf: length overflow");
  if (end > bytes_.size()) return fail("gguf: unexpected end of file");
  const uint8_t* p = bytes_.data() + pos_;
  pos_ = end;
  return p;
}

Expected<std::string> GgufCursor::read_string() {
  auto len = read<uint64_t>();
  if (!len) return unexpected(std::move(len).error());
  if (*len > kMaxStringLen) {
    return fail("gguf: string length " + std::to_string(*len) + " exceeds 1 MiB");
  }
  auto p = take(*len);
  if (!p) return unexpected(std::move(p).error());
  std::string text(reinterpret_cast<const char*>(*p), *len);
  if (!valid_utf8(text)) return fail("gguf: non-utf8 string");
  return text;
}

}  // namespace parvelin
