// Pre-tokenisation: how a text is cut into the pieces that byte-level BPE encodes one by one.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace parvelin {

// Glm4: runs of up to three ASCII digits, and maximal runs of everything else.
std::vector<std::string_view> glm4_pieces(std::string_view text);

// Canonical composition (NFC) of well-formed UTF-8 text.
std::string nfc_normalize(std::string_view text);

// Qwen35 pieces of an already normalized, well-formed UTF-8 text: matches of the fixed
// expression, unmatched stretches between them, and the white-space give-back rule.
std::vector<std::string_view> qwen35_expression_pieces(std::string_view normalized);

// Qwen35 in full. Well-formed stretches are normalized and split by the expression; a run of
// bytes that is not UTF-8 becomes a piece of its own, so no byte of the input is lost.
// `storage` keeps the normalized text the returned pieces point into.
std::vector<std::string_view> qwen35_pieces(std::string_view text, std::string& storage);

}  // namespace parvelin
