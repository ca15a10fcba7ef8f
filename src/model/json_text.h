// JSON as the chat templates write it and as model output is read back.
//
// Objects are nlohmann::json's ordered std::map, so members always come out in ascending byte
// order of their keys. Texts are written by append_json_string (common/json_string.h), so writing
// never fails on any input and always gives valid UTF-8.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace parvelin::model {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Deepest nesting of arrays and objects accepted when reading JSON produced by a model: a
// container opened at depth 128 makes the document count as not JSON, so no reader or writer
// ever recurses further than this.
inline constexpr size_t kMaxJsonNesting = 127;

// No blanks: separators "," and ":". Strings are written by append_json_string, so the text is
// valid UTF-8 whatever bytes the value holds.
std::string compact_json(const Json& value);
// The same for an object whose members keep their insertion order.
std::string compact_json(const OrderedJson& value);
// A blank after every separator: ", " and ": ".
std::string spaced_json(const Json& value);

// One JSON document (surrounding JSON white space allowed), or nothing when the text is not
// exactly one document or nests deeper than kMaxJsonNesting.
std::optional<Json> parse_json_document(std::string_view text);

}  // namespace parvelin::model
