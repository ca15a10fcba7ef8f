// JSON as the chat templates write it and as model output is read back.
//
// Objects are nlohmann::json's ordered std::map, so members always come out in ascending byte
// order of their keys. Texts are escaped minimally (quote, backslash, the named control escapes,
// \u00xx for other controls) and everything else, DEL and non-ASCII included, is copied as is,
// so writing never fails on any input.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace parvelin::model {

using Json = nlohmann::json;

// Deepest nesting of arrays and objects accepted when reading JSON produced by a model: a
// container opened at depth 128 makes the document count as not JSON, so no reader or writer
// ever recurses further than this.
inline constexpr size_t kMaxJsonNesting = 127;

void append_json_string(std::string& out, std::string_view text);

// No blanks: separators "," and ":".
std::string compact_json(const Json& value);
// A blank after every separator: ", " and ": ".
std::string spaced_json(const Json& value);

// One JSON document (surrounding JSON white space allowed), or nothing when the text is not
// exactly one document or nests deeper than kMaxJsonNesting.
std::optional<Json> parse_json_document(std::string_view text);

}  // namespace parvelin::model
