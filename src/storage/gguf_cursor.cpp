/*
 * Reads GGUF fields from a byte span by advancing a position that moves only after a successful
 * bounds check.
 */
#include "storage/gguf_cursor.h"

namespace parvelin {

constexpr uint64_t kMaxStringLen = 1ull << 20;

Expected<const uint8_t*> GgufCursor::take(uint64_t n) {
  uint64_t end = 0;
  if (__builtin_add_overflow(pos_, n, &end)) return fail("gguf: length overflow");
  if (end > bytes_.size()) return fail("gguf: unexpected end of file");
  const uint8_t* p = bytes_.data() + pos_;
  pos_ = end;
  return p;
}

Expected<std::string> GgufCursor::read_string_bytes() {
  auto len = read<uint64_t>();
  if (!len) return unexpected(std::move(len).error());
  // An overlong string fails before any bytes are taken, leaving the position just past the length
  // prefix.
  if (*len > kMaxStringLen) {
    return fail("gguf: string length " + std::to_string(*len) + " exceeds 1 MiB");
  }
  auto p = take(*len);
  if (!p) return unexpected(std::move(p).error());
  return std::string(reinterpret_cast<const char*>(*p), *len);
}

}  // namespace parvelin
