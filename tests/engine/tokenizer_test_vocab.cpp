/*
 * Builds small tokenizers in memory, without a model file. The vocabulary starts with the 256 byte
 * characters, so a byte's id is its value. Extra tokens and both sides of each merge are first
 * mapped through the byte-level table by `byte_chars_of`, the form in which a vocabulary stores
 * them.
 */
#include "engine/tokenizer_test_vocab.h"

#include <stdexcept>

#include "engine/tokenizer_byte_level.h"

namespace parvelin::testing {

std::string byte_chars_of(std::string_view text) {
  std::string out;
  // Each byte is mapped on its own, so a multi-byte UTF-8 character becomes one byte character per
  // byte.
  for (char c : text) out += byte_level_tables().byte_chars[static_cast<unsigned char>(c)];
  return out;
}

Tokenizer make_tokenizer(const std::vector<std::string>& extra,
                         const std::vector<std::pair<std::string, std::string>>& merges,
                         PreTokenizer pre) {
  // Copying the table in order is what makes ids 0–255 equal to the byte values. The extra tokens
  // follow from id 256.
  std::vector<std::string> tokens(byte_level_tables().byte_chars.begin(),
                                  byte_level_tables().byte_chars.end());
  for (const auto& text : extra) tokens.push_back(byte_chars_of(text));
  std::vector<std::string> lines;
  for (const auto& [left, right] : merges) {
    lines.push_back(byte_chars_of(left) + " " + byte_chars_of(right));
  }
  // Every token gets type 1, and the empty `SpecialTokenIds` means no special ids are set.
  std::vector<int32_t> types(tokens.size(), 1);
  auto built = Tokenizer::build(std::move(tokens), std::move(types), std::move(lines),
                                SpecialTokenIds{}, pre, std::nullopt);
  // A build error becomes an exception carrying its message, so a bad test vocabulary fails the
  // calling test.
  if (!built) throw std::runtime_error(built.error().message);
  return std::move(built).value();
}

}  // namespace parvelin::testing
