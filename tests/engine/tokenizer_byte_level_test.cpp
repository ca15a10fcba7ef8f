/*
 * Tests the byte-level tables, which give each of the 256 bytes a distinct character, and
 * decode_byte_level_token, which turns a vocabulary text back into raw bytes. chars_of encodes
 * code points with utf8_append, so the expectations can be written as code points.
 */
#include "engine/tokenizer_byte_level.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "engine/tokenizer_utf8.h"

namespace parvelin {
namespace {

std::string chars_of(std::u32string_view codes) {
  std::string out;
  for (char32_t c : codes) utf8_append(out, c);
  return out;
}

TEST(ByteLevelTables, MapsEveryByteToItsOwnCharacter) {
  const auto& tables = byte_level_tables();
  // Printable bytes such as '!', 'A', '~', 0xA1, 0xAC, 0xAE and 0xFF map to themselves; the listed
  // others are numbered upward from 0x100 in byte order: 0 to 0x100, 10 to 0x10A, 32 to 0x120, 127
  // to 0x121, 160 to 0x142, 173 to 0x143.
  const std::pair<int, char32_t> cases[] = {
      {0, 0x100},  {32, 0x120}, {33, '!'},    {'A', 'A'},  {126, '~'},  {127, 0x121},  {160, 0x142},
      {161, 0xA1}, {172, 0xAC}, {173, 0x143}, {174, 0xAE}, {255, 0xFF}, {'\n', 0x10A},
  };
  for (auto [byte, code] : cases) {
    EXPECT_EQ(tables.byte_chars[byte], chars_of(std::u32string(1, code))) << byte;
  }
  // 256 distinct strings means no two bytes share a character, so the mapping can be inverted.
  std::set<std::string> distinct(tables.byte_chars.begin(), tables.byte_chars.end());
  EXPECT_EQ(distinct.size(), 256u);
}

TEST(ByteLevelDecoding, TurnsVocabularyTextsIntoRawBytes) {
  const auto& tables = byte_level_tables();
  struct Case {
    const char* name;
    std::string token;
    std::string bytes;
  };
  // A literal space or newline stops decoding; characters outside the table, such as 0x144 or a
  // CJK character, pass through as their own UTF-8; byte zero in the middle is kept.
  const Case cases[] = {
      {"space prefix", chars_of(U"\u0120hello"), " hello"},
      {"line feed", chars_of(U"\u010A"), "\n"},
      {"two line feeds", chars_of(U"\u010A\u010A"), "\n\n"},
      {"literal space ends the text", "ab cd", "ab"},
      {"literal newline ends the text", "ab\ncd", "ab"},
      {"code at the limit stands for itself", chars_of(U"\u0144x"), chars_of(U"\u0144x")},
      {"cjk stands for itself", "\xE4\xB8\x96", "\xE4\xB8\x96"},
      // The lead byte of U+00E9 alone stays a raw byte instead of becoming U+FFFD.
      {"partial character kept raw", chars_of(U"\u00C3"), "\xC3"},
      {"byte zero kept", chars_of(U"a\u0100b"), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_byte_level_token(c.token, tables), c.bytes) << c.name;
  }
}

TEST(ByteLevelDecoding, EveryByteCharacterDecodesToItsByte) {
  const auto& tables = byte_level_tables();
  // Round trip for all 256 bytes, including 0 and bytes that are not valid UTF-8 on their own.
  for (int b = 0; b < 256; ++b) {
    EXPECT_EQ(decode_byte_level_token(tables.byte_chars[b], tables),
              std::string(1, static_cast<char>(b)))
        << b;
  }
}

}  // namespace
}  // namespace parvelin
