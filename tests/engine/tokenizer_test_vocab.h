// Small in-memory vocabularies for tokenizer tests.
#pragma once

#include <string>
#include <vector>

#include "engine/tokenizer.h"

namespace parvelin::testing {

// Byte characters of the bytes of `text`, as a vocabulary entry writes them.
std::string byte_chars_of(std::string_view text);

// A vocabulary holding the 256 byte characters (id = byte value) followed by `extra` entries
// written as plain text (converted to byte characters), with merges given as "left right" in
// plain text too.
Tokenizer make_tokenizer(const std::vector<std::string>& extra,
                         const std::vector<std::pair<std::string, std::string>>& merges,
                         PreTokenizer pre = PreTokenizer::None);

}  // namespace parvelin::testing
