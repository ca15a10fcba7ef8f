// The byte-level alphabet of GPT-2 style vocabularies: every byte value has one printable
// character, so vocabulary texts never hold raw control bytes or spaces.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace parvelin {

// Character codes below this bound may be byte characters; codes at or above it stand for
// themselves when a vocabulary entry is decoded.
inline constexpr char32_t kByteCharCodeLimit = 324;

struct ByteLevelTables {
  // UTF-8 text of the character of each byte value.
  std::array<std::string, 256> byte_chars;
  // Byte of each character code below kByteCharCodeLimit; `mapped` says which codes are byte
  // characters at all.
  std::array<uint8_t, kByteCharCodeLimit> byte_of_code{};
  std::array<bool, kByteCharCodeLimit> mapped{};
};

// Built once per process; immutable afterwards.
const ByteLevelTables& byte_level_tables();

// The raw bytes a vocabulary entry stands for. A character below kByteCharCodeLimit that is
// not a byte character (a literal space or newline, say) ends the entry; characters at or
// above it contribute their own UTF-8 bytes. The bytes are kept as they are: an entry holding
// part of a multi-byte character yields exactly those bytes, so the texts of consecutive
// tokens join back into the original text.
std::string decode_byte_level_token(std::string_view token, const ByteLevelTables& tables);

}  // namespace parvelin
