// Pre-tokenisation: how a text is cut into the pieces that byte-level BPE encodes one by one.
// In every kind a run of bytes that is not UTF-8 becomes a piece of its own, so no byte of the
// input is lost.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace parvelin {

// Canonical composition (NFC) of well-formed UTF-8 text.
std::string nfc_normalize(std::string_view text);

// Qwen35: the text in NFC, split by its expression. `storage` keeps the normalized text the
// returned pieces point into.
std::vector<std::string_view> qwen35_pieces(std::string_view text, std::string& storage);

// Glm4: the text as it is, split by its expression. The pieces point into `text`.
std::vector<std::string_view> glm4_pieces(std::string_view text);

// DeepSeekV3: the text as it is, split by the digit expression, each piece then by the CJK
// expression, and each of those by the word expression. The pieces point into `text`.
std::vector<std::string_view> deepseek_v3_pieces(std::string_view text);

}  // namespace parvelin
