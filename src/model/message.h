// Reading chat messages as the clients send them: members of the wrong JSON type count as absent,
// so rendering never fails on any message shape.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "model/json_text.h"

namespace parvelin::model {

// The member `key` of an object, or null when the value is not an object or lacks the member.
const Json* member(const Json& value, std::string_view key);
// The member when it is a JSON text; absent otherwise.
const std::string* text_member(const Json& value, std::string_view key);
// The message's textual "role", or the empty view when it has none (it then matches no role).
std::string_view role_of(const Json& message);
bool has_role(const Json& message, std::string_view role);

// The "content" member of a message turned into one text; `content` is null when absent. Absent
// and JSON null contents both give the empty text; other non-text scalars give their compact JSON.
std::string flatten_message_content(const Json* content);
std::string flatten_content_of(const Json& message);

struct ReasoningSplit {
  std::string reasoning;
  std::string content;
};
// An assistant message's reasoning and visible content; nothing is trimmed.
ReasoningSplit split_reasoning(const Json& message);

// A tool call's function record: its "function" member when present, else the call itself.
const Json& call_function(const Json& call);
// Tool-call arguments: a JSON text is parsed (and yields nothing when it does not parse); any
// other value is used as it is. Returns null unless the result is an object.
std::optional<Json> call_arguments_object(const Json& function);

}  // namespace parvelin::model
