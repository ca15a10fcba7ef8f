/*
 * Builds the GPT-2 style byte alphabet once per process and decodes vocabulary entries back to raw
 * bytes. make_tables keeps printable bytes as their own code and gives every other byte the next
 * code from 0x100 upward. decode_byte_level_token reverses that map and copies higher characters
 * unchanged.
 */
#include "engine/tokenizer_byte_level.h"

#include "engine/tokenizer_utf8.h"

namespace parvelin {
namespace {

// 68 bytes fall outside these ranges, so the spare codes run from 0x100 to 0x143, just below
// kByteCharCodeLimit (324).
bool is_printable_byte(int b) {
  return (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255);
}

ByteLevelTables make_tables() {
  ByteLevelTables tables;
  char32_t next_spare = 0x100;
  for (int b = 0; b < 256; ++b) {
    // Example: byte 0 is the first non-printable byte and gets 0x100, while space (32) is the 33rd
    // and gets 0x120.
    const char32_t code = is_printable_byte(b) ? static_cast<char32_t>(b) : next_spare++;
    utf8_append(tables.byte_chars[b], code);
    tables.byte_of_code[code] = static_cast<uint8_t>(b);
    tables.mapped[code] = true;
  }
  return tables;
}

}  // namespace

const ByteLevelTables& byte_level_tables() {
  // A function-local static is initialised once, even when several threads call this at the same
  // time.
  static const ByteLevelTables tables = make_tables();
  return tables;
}

std::string decode_byte_level_token(std::string_view token, const ByteLevelTables& tables) {
  std::string bytes;
  bytes.reserve(token.size());
  for (std::size_t i = 0; i < token.size();) {
    const std::size_t len = utf8_sequence_length(token, i);
    if (len == 0) {  // not UTF-8: the byte stands for itself
      bytes += token[i++];
      continue;
    }
    const char32_t code = utf8_decode(token, i, len);
    if (code < kByteCharCodeLimit) {
      // A low code that is not a byte character ends the entry, and the rest of the token is
      // dropped.
      if (!tables.mapped[code]) break;
      bytes += static_cast<char>(tables.byte_of_code[code]);
    } else {
      bytes.append(token, i, len);
    }
    i += len;
  }
  return bytes;
}

}  // namespace parvelin
