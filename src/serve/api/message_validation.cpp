// validate_messages: the shape of every message, tool call, content part and tool definition.
#include <string>
#include <string_view>

#include "model/json_text.h"
#include "model/message.h"
#include "model/unicode_text.h"
#include "serve/api/request_validation.h"

namespace parvelin::serve {
namespace {

using model::Json;
using model::member;

std::string indexed(std::string_view base, size_t index) {
  return std::string(base) + "[" + std::to_string(index) + "]";
}

bool is_function_name(const Json* name) { return name != nullptr && name->is_string(); }

bool is_blank(const Json& text) { return trim(text.get_ref<const std::string&>()).empty(); }

Expected<void> check_arguments(const std::string& path, const Json* arguments) {
  if (arguments == nullptr) return fail(path + ".function.arguments is required");
  if (arguments->is_object()) return {};
  if (!arguments->is_string()) {
    return fail(path + ".function.arguments must be a JSON string or object");
  }
  const auto parsed = model::parse_json_document(arguments->get_ref<const std::string&>());
  if (!parsed) return fail(path + ".function.arguments must contain valid JSON");
  if (!parsed->is_object()) return fail(path + ".function.arguments must encode a JSON object");
  return {};
}

// `path` is "messages[i].tool_calls[j]".
Expected<void> check_tool_call(const std::string& path, const Json& call) {
  if (!call.is_object()) return fail(path + " must be an object");
  const Json* type = member(call, "type");
  if (type != nullptr && *type != "function") return fail(path + ".type must be \"function\"");
  const Json* function = member(call, "function");
  if (function == nullptr || !function->is_object())
    return fail(path + ".function must be an object");
  const Json* name = member(*function, "name");
  if (!is_function_name(name)) return fail(path + ".function.name must be a string");
  if (is_blank(*name)) return fail(path + ".function.name must not be empty");
  return check_arguments(path, member(*function, "arguments"));
}

// The number of tool calls of the message.
Expected<size_t> check_tool_calls(const std::string& path, const Json& message,
                                  std::string_view role) {
  const Json* calls = member(message, "tool_calls");
  if (calls == nullptr) return size_t{0};
  if (role != "assistant") return fail(path + ".tool_calls is only valid for assistant messages");
  if (!calls->is_array()) return fail(path + ".tool_calls must be an array");
  for (size_t j = 0; j < calls->size(); ++j) {
    if (auto checked = check_tool_call(indexed(path + ".tool_calls", j), (*calls)[j]); !checked) {
      return unexpected(std::move(checked.error()));
    }
  }
  return calls->size();
}

Expected<void> check_content_part(const std::string& path, const Json& part) {
  if (part.is_string()) return {};
  if (!part.is_object()) return fail(path + " must be a string or object");
  const Json* type = member(part, "type");
  if (type == nullptr || !type->is_string()) return fail(path + ".type must be a string");
  if (type->get_ref<const std::string&>().empty()) return fail(path + ".type must not be empty");
  if (*type == "text") {
    const Json* text = member(part, "text");
    if (text == nullptr || !text->is_string()) return fail(path + ".text must be a string");
  }
  return {};
}

Expected<void> check_content(const std::string& path, const Json& message, std::string_view role,
                             size_t tool_calls) {
  const Json* content = member(message, "content");
  if (content == nullptr || content->is_null()) {
    if (role == "assistant" && tool_calls > 0) return {};
    return fail(path + ".content is required for role " + std::string(role));
  }
  if (content->is_string()) return {};
  if (!content->is_array()) return fail(path + ".content must be a string, array, or null");
  if (content->empty()) return fail(path + ".content must not be empty");
  for (size_t j = 0; j < content->size(); ++j) {
    if (auto checked = check_content_part(indexed(path + ".content", j), (*content)[j]); !checked) {
      return checked;
    }
  }
  return {};
}

Expected<void> check_message(size_t index, const Json& message) {
  const std::string path = indexed("messages", index);
  if (!message.is_object()) return fail(path + " must be an object");
  const Json* role_value = member(message, "role");
  if (role_value == nullptr || !role_value->is_string())
    return fail(path + ".role must be a string");
  const std::string& role = role_value->get_ref<const std::string&>();
  if (role != "system" && role != "user" && role != "assistant" && role != "tool") {
    return fail(path + ".role must be one of system, user, assistant, tool");
  }
  const Json* reasoning = member(message, "reasoning_content");
  if (reasoning != nullptr && !reasoning->is_string() && !reasoning->is_null()) {
    return fail(path + ".reasoning_content must be a string or null");
  }
  const auto tool_calls = check_tool_calls(path, message, role);
  if (!tool_calls) return unexpected(tool_calls.error());
  return check_content(path, message, role, *tool_calls);
}

Expected<void> check_tool(size_t index, const Json& tool) {
  const std::string path = indexed("tools", index);
  if (!tool.is_object()) return fail(path + " must be an object");
  const Json* type = member(tool, "type");
  if (type == nullptr || *type != "function") return fail(path + ".type must be \"function\"");
  const Json* function = member(tool, "function");
  if (function == nullptr || !function->is_object())
    return fail(path + ".function must be an object");
  const Json* name = member(*function, "name");
  if (!is_function_name(name)) return fail(path + ".function.name must be a string");
  if (is_blank(*name)) return fail(path + ".function.name must not be empty");
  const Json* description = member(*function, "description");
  if (description != nullptr && !description->is_string()) {
    return fail(path + ".function.description must be a string");
  }
  const Json* parameters = member(*function, "parameters");
  if (parameters != nullptr && !parameters->is_object()) {
    return fail(path + ".function.parameters must be an object");
  }
  return {};
}

}  // namespace

Expected<bool> validate_messages(const ChatCompletionRequest& request) {
  if (request.messages.empty()) return fail("messages must not be empty");
  for (size_t i = 0; i < request.messages.size(); ++i) {
    if (auto checked = check_message(i, request.messages[i]); !checked) {
      return unexpected(std::move(checked.error()));
    }
  }
  if (request.tools) {
    for (size_t k = 0; k < request.tools->size(); ++k) {
      if (auto checked = check_tool(k, (*request.tools)[k]); !checked) {
        return unexpected(std::move(checked.error()));
      }
    }
  }
  if (!request.tool_choice || request.tool_choice->is_null() || *request.tool_choice == "auto") {
    return false;
  }
  if (*request.tool_choice == "none") return true;
  return fail("tool_choice supports only \"auto\" or \"none\"");
}

}  // namespace parvelin::serve
