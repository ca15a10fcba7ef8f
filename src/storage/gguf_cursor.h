// Bounds-checked little-endian reads over the bytes of a GGUF file. Every read reserves its
// bytes first, so a damaged length can never read past the end.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <string>

#include "common/error.h"
#include "common/text.h"

namespace parvelin {

class GgufCursor {
 public:
  explicit GgufCursor(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  uint64_t position() const { return pos_; }
  uint64_t size() const { return bytes_.size(); }
  uint64_t remaining() const { return bytes_.size() - pos_; }

  // Reserves n bytes and returns a pointer to them.
  Expected<const uint8_t*> take(uint64_t n);

  template <class T>
  Expected<T> read() {
    auto p = take(sizeof(T));
    if (!p) return unexpected(std::move(p).error());
    T value;
    std::memcpy(&value, *p, sizeof(T));  // the file is little-endian, as is the host
    return value;
  }

  // A u64 length then that many UTF-8 bytes, at most 1 MiB. `where()` names the string in the
  // refusal of bytes that are not UTF-8 (a key, "tokenizer.ggml.tokens[17]"); it is called only
  // then, so reading a long string array builds no names.
  template <class Where>
  Expected<std::string> read_string(const Where& where) {
    auto text = read_string_bytes();
    if (text && !is_valid_utf8(*text)) return fail("gguf: non-utf8 string in " + where());
    return text;
  }

 private:
  Expected<std::string> read_string_bytes();

  std::span<const uint8_t> bytes_;
  uint64_t pos_ = 0;
};

}  // namespace parvelin
