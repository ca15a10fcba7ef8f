#include "model/message.h"

#include "model/unicode_text.h"

namespace parvelin::model {
namespace {

constexpr std::string_view kThinkOpen = "<think>";
constexpr std::string_view kThinkClose = "</think>";

std::string unsupported_part_reminder(std::string_view type) {
  const std::string kind = replace_all(replace_all(type, "_url", ""), "input_", "");
  return "<reminder>You are unable to process this " + kind +
         " because you don't have multi-modal input ability. Try different methods.</reminder>";
}

void append_part(std::string& out, const Json& part) {
  if (const std::string* type = text_member(part, "type")) {
    if (*type == "text") {
      if (const std::string* text = text_member(part, "text")) out.append(*text);
    } else {
      out.append(unsupported_part_reminder(*type));
    }
  } else if (part.is_string()) {
    out.append(part.get_ref<const std::string&>());
  }
}

}  // namespace

const Json* member(const Json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  const auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

const std::string* text_member(const Json& value, std::string_view key) {
  const Json* found = member(value, key);
  return found && found->is_string() ? &found->get_ref<const std::string&>() : nullptr;
}

std::string_view role_of(const Json& message) {
  const std::string* role = text_member(message, "role");
  return role ? std::string_view(*role) : std::string_view();
}

bool has_role(const Json& message, std::string_view role) {
  const std::string* actual = text_member(message, "role");
  return actual && *actual == role;
}

std::string flatten_message_content(const Json* content) {
  // OpenAI clients send null content with every tool call (and this server answers that way);
  // the models were trained with nothing there, never the word "null".
  if (content == nullptr || content->is_null()) return {};
  if (content->is_string()) return content->get_ref<const std::string&>();
  if (!content->is_array()) return compact_json(*content);
  std::string out;
  for (const Json& part : *content) append_part(out, part);
  return out;
}

std::string flatten_content_of(const Json& message) {
  return flatten_message_content(member(message, "content"));
}

ReasoningSplit split_reasoning(const Json& message) {
  std::string content = flatten_content_of(message);
  if (const std::string* reasoning = text_member(message, "reasoning_content")) {
    return {*reasoning, std::move(content)};
  }
  const size_t end = content.find(kThinkClose);
  if (end == std::string::npos) return {{}, std::move(content)};
  const size_t open = std::string_view(content).substr(0, end).rfind(kThinkOpen);
  const size_t start = open == std::string::npos ? 0 : open + kThinkOpen.size();
  return {content.substr(start, end - start), content.substr(end + kThinkClose.size())};
}

const Json& call_function(const Json& call) {
  const Json* function = member(call, "function");
  return function ? *function : call;
}

std::optional<Json> call_arguments_object(const Json& function) {
  const Json* arguments = member(function, "arguments");
  if (arguments == nullptr) return std::nullopt;
  std::optional<Json> value = arguments->is_string()
                                  ? parse_json_document(arguments->get_ref<const std::string&>())
                                  : std::optional<Json>(*arguments);
  if (!value || !value->is_object()) return std::nullopt;
  return value;
}

}  // namespace parvelin::model
