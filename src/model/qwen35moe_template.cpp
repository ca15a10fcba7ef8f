#include "model/qwen35moe_template.h"

#include <algorithm>
#include <optional>

#include "model/message.h"
#include "model/unicode_text.h"

namespace parvelin::model {
namespace {

constexpr std::string_view kToolsHeader =
    "# Tools\n\nYou have access to the following functions:\n\n<tools>";
constexpr std::string_view kToolsFooter =
    "\n</tools>\n\nIf you choose to call a function ONLY reply in the following format with NO "
    "suffix:\n\n<tool_call>\n<function=example_function_name>\n<parameter=example_parameter_1>\n"
    "value_1\n</parameter>\n<parameter=example_parameter_2>\nThis is the value for the second "
    "parameter\nthat can span\nmultiple lines\n</parameter>\n</function>\n</tool_call>\n\n"
    "<IMPORTANT>\nReminder:\n- Function calls MUST follow the specified format: an inner "
    "<function=...></function> block must be nested within <tool_call></tool_call> XML tags\n"
    "- Required parameters MUST be specified\n- You may provide optional reasoning for your "
    "function call in natural language BEFORE the function call, but NOT after\n- If there is no "
    "function call available, answer the question like normal with your current knowledge and do "
    "not tell the user about function calls\n</IMPORTANT>";

constexpr std::string_view kThinkOpen = "<think>";
constexpr std::string_view kThinkClose = "</think>";
constexpr std::string_view kToolResponseOpen = "<tool_response>";
constexpr std::string_view kToolResponseClose = "</tool_response>";

std::string content_of(const Json& message) {
  return std::string(trim(flatten_content_of(message)));
}

void render_system_block(std::string& out, std::span<const Json> messages,
                         std::span<const Json> tools) {
  const bool system_first = !messages.empty() && has_role(messages[0], "system");
  const std::string system = system_first ? content_of(messages[0]) : std::string();
  if (!tools.empty()) {
    out.append("<|im_start|>system\n").append(kToolsHeader);
    for (const Json& tool : tools) out.append("\n").append(spaced_json(tool));
    out.append(kToolsFooter);
    if (!system.empty()) out.append("\n\n").append(system);
    out.append("<|im_end|>\n");
  } else if (system_first) {
    out.append("<|im_start|>system\n").append(system).append("<|im_end|>\n");
  }
}

// The last user message that is a real query rather than a wrapped tool response.
std::optional<size_t> last_query_index(std::span<const Json> messages) {
  for (size_t i = messages.size(); i-- > 0;) {
    if (!has_role(messages[i], "user")) continue;
    const std::string content = content_of(messages[i]);
    if (!(starts_with(content, kToolResponseOpen) && ends_with(content, kToolResponseClose))) {
      return i;
    }
  }
  return std::nullopt;
}

std::string_view strip_leading_newlines(std::string_view text) {
  return text.substr(std::min(text.find_first_not_of('\n'), text.size()));
}

std::string_view strip_trailing_newlines(std::string_view text) {
  const size_t last = text.find_last_not_of('\n');
  return last == std::string_view::npos ? std::string_view() : text.substr(0, last + 1);
}

ReasoningSplit qwen_reasoning(const Json& message) {
  std::string content = content_of(message);
  if (const std::string* reasoning = text_member(message, "reasoning_content")) {
    return {*reasoning, std::move(content)};
  }
  const size_t end = content.find(kThinkClose);
  if (end == std::string::npos) return {{}, std::move(content)};
  const std::string_view head = strip_trailing_newlines(std::string_view(content).substr(0, end));
  const size_t open = head.rfind(kThinkOpen);
  const std::string_view reasoning = strip_leading_newlines(
      open == std::string_view::npos ? head : head.substr(open + kThinkOpen.size()));
  const size_t last_close = content.rfind(kThinkClose);
  const std::string_view after = std::string_view(content).substr(last_close + kThinkClose.size());
  return {std::string(reasoning), std::string(strip_leading_newlines(after))};
}

void render_tool_call(std::string& out, const Json& call) {
  const Json& function = call_function(call);
  const std::string* name = text_member(function, "name");
  out.append("<tool_call>\n<function=").append(name ? *name : "").append(">\n");
  if (const std::optional<Json> arguments = call_arguments_object(function)) {
    for (const auto& [key, value] : arguments->items()) {
      out.append("<parameter=").append(key).append(">\n");
      out.append(value.is_string() ? value.get_ref<const std::string&>() : spaced_json(value));
      out.append("\n</parameter>\n");
    }
  }
  out.append("</function>\n</tool_call>");
}

void render_assistant(std::string& out, const Json& message, size_t index,
                      std::optional<size_t> last_query, const RenderOptions& options) {
  const ReasoningSplit split = qwen_reasoning(message);
  out.append("<|im_start|>assistant\n");
  if (!options.clear_thinking || (last_query && index > *last_query)) {
    out.append("<think>\n").append(trim(split.reasoning)).append("\n</think>\n\n");
  }
  out.append(split.content);
  const Json* calls = member(message, "tool_calls");
  if (calls && calls->is_array()) {
    for (size_t j = 0; j < calls->size(); ++j) {
      if (j > 0)
        out.append("\n");
      else if (!trim(split.content).empty())
        out.append("\n\n");
      render_tool_call(out, (*calls)[j]);
    }
  }
  out.append("<|im_end|>\n");
}

void render_tool_message(std::string& out, std::span<const Json> messages, size_t i) {
  if (i == 0 || !has_role(messages[i - 1], "tool")) out.append("<|im_start|>user");
  out.append("\n").append(kToolResponseOpen).append("\n");
  out.append(content_of(messages[i]));
  out.append("\n").append(kToolResponseClose);
  if (i + 1 >= messages.size() || !has_role(messages[i + 1], "tool")) out.append("<|im_end|>\n");
}

}  // namespace

std::string render_qwen35moe_prompt(std::span<const Json> messages, std::span<const Json> tools,
                                    const RenderOptions& options) {
  std::string out;
  render_system_block(out, messages, tools);
  const std::optional<size_t> last_query = last_query_index(messages);
  for (size_t i = 0; i < messages.size(); ++i) {
    const std::string_view role = role_of(messages[i]);
    if (role == "user") {
      out.append("<|im_start|>user\n").append(content_of(messages[i])).append("<|im_end|>\n");
    } else if (role == "tool") {
      render_tool_message(out, messages, i);
    } else if (role == "assistant") {
      render_assistant(out, messages[i], i, last_query, options);
    }
  }
  if (options.add_generation_prompt) {
    out.append("<|im_start|>assistant\n");
    out.append(options.enable_thinking ? "<think>\n" : "<think>\n\n</think>\n\n");
  }
  return out;
}

}  // namespace parvelin::model
