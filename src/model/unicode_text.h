// Byte-string helpers for prompt rendering and output parsing. White space, trimming and UTF-8
// decoding are the common text module's, visible here unqualified.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/text.h"

namespace parvelin::model {

// Every occurrence of `from` replaced by `to`, scanning left to right without overlap.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to);

bool starts_with(std::string_view text, std::string_view prefix);
bool ends_with(std::string_view text, std::string_view suffix);

}  // namespace parvelin::model
