/*
 * Renders a DeepSeek-4 chat as one prompt string. render_deepseek4_prompt writes the begin marker,
 * the effort preamble, and all system text with the tools section. It then walks the messages in
 * order, keeping a TurnState that says whether an assistant marker is owed and whether the walk is
 * inside a run of tool results. Assistant messages go through render_assistant, which decides
 * whether their reasoning is shown and appends any tool calls. System messages and unknown roles
 * add nothing inside the loop.
 */
#include "model/deepseek4_template.h"

#include <optional>

#include "model/deepseek4_markers.h"
#include "model/message.h"

namespace parvelin::model {

namespace deepseek4 {

const std::string_view kEffortMaxPreamble =
    "Reasoning Effort: Beyond maximum — exhaustive, relentless, and uncompromising.\n"
    "You MUST reason with the utmost depth and rigor, leaving absolutely nothing to chance: "
    "exhaustively decompose the problem into its most fundamental components, trace every causal "
    "chain to its root, and resolve the underlying cause rather than any surface symptom.\n"
    "Do not stop reasoning until you have independently verified the solution from multiple angles "
    "and are certain that no assumption remains unchecked and no error remains undiscovered.\n\n";

const std::string_view kEffortHighPreamble =
    "Reasoning Effort: Absolute maximum with no shortcuts permitted.\n"
    "You MUST be very thorough in your thinking and comprehensively decompose the problem to "
    "resolve the root cause, rigorously stress-testing your logic against all potential paths, "
    "edge cases, and adversarial scenarios.\n"
    "Explicitly write out your entire deliberation process, documenting every intermediate step, "
    "considered alternative, and rejected hypothesis to ensure absolutely no assumption is left "
    "unchecked.\n\n";

const std::string_view kToolsPrefix =
    "## Tools\n\nYou have access to a set of tools to help answer the user's question. You can "
    "invoke tools by writing a \"<｜DSML｜tool_calls>\" block like the following:\n\n"
    "<｜DSML｜tool_calls>\n<｜DSML｜invoke name=\"$TOOL_NAME\">\n"
    "<｜DSML｜parameter name=\"$PARAMETER_NAME\" string=\"true|false\">$PARAMETER_VALUE"
    "</｜DSML｜parameter>\n...\n</｜DSML｜invoke>\n<｜DSML｜invoke name=\"$TOOL_NAME2\">\n...\n"
    "</｜DSML｜invoke>\n</｜DSML｜tool_calls>\n\n"
    "String parameters should be specified as is and set `string=\"true\"`. For all other types "
    "(numbers, booleans, arrays, objects), pass the value in JSON format and set "
    "`string=\"false\"`.\n\n"
    "If thinking_mode is enabled (triggered by <think>), you MUST output your complete reasoning "
    "inside <think>...</think> BEFORE any tool calls or final response.\n\n"
    "Otherwise, output directly after </think> with tool calls or final response.\n\n"
    "### Available Tool Schemas\n\n";

const std::string_view kToolsSuffix =
    "\n\nYou MUST strictly follow the above defined tool name and parameter schemas to invoke "
    "tool calls.";

}  // namespace deepseek4

namespace {

using namespace deepseek4;

// Only thinking requests with effort "max" or "high" get a preamble. "low" or any other value
// returns an empty view, so nothing is appended.
std::string_view effort_preamble(const RenderOptions& options) {
  if (!options.enable_thinking) return {};
  if (options.reasoning_effort == "max") return kEffortMaxPreamble;
  if (options.reasoning_effort == "high") return kEffortHighPreamble;
  return {};
}

// Joins the content of every system message, wherever it sits in the list, with blank lines
// between them. It then adds a tools section with one spaced-JSON schema per line.
std::string system_text(std::span<const Json> messages, std::span<const Json> tools) {
  std::string joined;
  bool first = true;
  for (const Json& message : messages) {
    if (!has_role(message, "system")) continue;
    if (!first) joined.append("\n\n");
    first = false;
    joined.append(flatten_content_of(message));
  }
  std::string tool_list;
  for (const Json& entry : tools) {
    const std::string* type = text_member(entry, "type");
    const Json* function = member(entry, "function");
    // An entry counts as a tool if its type is "function" or it has a function member. The
    // function member is rendered when present, otherwise the whole entry. Entries matching
    // neither are dropped.
    if ((type && *type == "function") || function) {
      tool_list.append(spaced_json(function ? *function : entry)).append("\n");
    }
  }
  // With no usable tools the prefix and suffix are left out. With tools but no system text, the
  // section stands alone with no leading blank line.
  if (tool_list.empty()) return joined;
  const std::string section = std::string(kToolsPrefix) + tool_list + std::string(kToolsSuffix);
  return joined.empty() ? section : joined + "\n\n" + section;
}

// Writes calls in the DSML form that the tools section describes. String arguments are appended as
// they are with string="true"; all other values go as spaced JSON with string="false".
void render_tool_calls(std::string& out, const Json& calls) {
  out.append("\n\n").append(kBlockOpen).append("\n");
  for (const Json& call : calls) {
    const Json& function = call_function(call);
    const std::string* name = text_member(function, "name");
    // A call without a name still gets an invoke tag, with an empty name.
    out.append(kInvokeOpen).append(name ? *name : "").append(kNameEnd).append("\n");
    // When call_arguments_object yields nothing, the invoke tags are still written, just with no
    // parameters.
    if (const std::optional<Json> arguments = call_arguments_object(function)) {
      for (const auto& [key, value] : arguments->items()) {
        out.append(kParameterOpen).append(key);
        if (value.is_string()) {
          out.append("\" string=\"true\">").append(value.get_ref<const std::string&>());
        } else {
          out.append("\" string=\"false\">").append(spaced_json(value));
        }
        out.append(kParameterClose).append("\n");
      }
    }
    out.append(kInvokeClose).append("\n");
  }
  out.append(kBlockClose);
}

// assistant_due is set when a user or tool turn is still unanswered. in_tool_results is set when
// the last message written was a tool result, so more tool results or user text continue the same
// user turn.
struct TurnState {
  bool assistant_due = false;
  bool in_tool_results = false;
};

void render_assistant(std::string& out, const Json& message, size_t index, TurnState& state,
                      bool keep_reasoning_anywhere, std::optional<size_t> last_user,
                      const RenderOptions& options) {
  const ReasoningSplit split = split_reasoning(message);
  // Only an assistant message that answers a user or tool turn gets the marker and think tags.
  // After the first, consecutive assistant messages append their content straight after the
  // previous end marker.
  if (state.assistant_due) {
    out.append(kAssistant);
    // With thinking on and keep_reasoning_anywhere false, reasoning shows only after the last user
    // message. With users at 0 and 2, the assistant at 3 keeps its reasoning and the one at 1 gets
    // just "</think>".
    const bool shown = keep_reasoning_anywhere || (last_user && index > *last_user);
    // A kept thinking turn stays a thinking turn even when it reasoned nothing: "</think>" alone
    // is the marker of a non-thinking turn.
    if (options.enable_thinking && shown) {
      out.append("<think>").append(split.reasoning).append("</think>");
    } else {
      out.append("</think>");
    }
  }
  out.append(split.content);
  const Json* calls = member(message, "tool_calls");
  if (calls && calls->is_array() && !calls->empty()) render_tool_calls(out, *calls);
  out.append(kEndOfSentence);
  // Clearing the state ends the user turn, so a following tool result opens a new user marker.
  state = {};
}

}  // namespace

std::string render_deepseek4_prompt(std::span<const Json> messages, std::span<const Json> tools,
                                    const RenderOptions& options) {
  std::string out(kBeginOfSentence);
  out.append(effort_preamble(options));
  out.append(system_text(messages, tools));
  std::optional<size_t> last_user;
  for (size_t i = 0; i < messages.size(); ++i) {
    if (has_role(messages[i], "user")) last_user = i;
  }
  // Reasoning is dropped from earlier turns only when clear_thinking is set and no tools are
  // given. Any tool list keeps it in every turn.
  const bool keep_reasoning_anywhere = !(options.clear_thinking && tools.empty());
  TurnState state;
  for (size_t i = 0; i < messages.size(); ++i) {
    const std::string_view role = role_of(messages[i]);
    if (role == "user") {
      // Text that follows tool results belongs to the same user turn, after a blank line.
      out.append(state.in_tool_results ? std::string_view("\n\n") : kUser);
      out.append(flatten_content_of(messages[i]));
      state = {.assistant_due = true, .in_tool_results = false};
    } else if (role == "tool") {
      // The first tool result after an assistant turn opens a user turn. Later consecutive ones
      // join it without a new marker.
      if (!state.in_tool_results) out.append(kUser);
      out.append("<tool_result>").append(flatten_content_of(messages[i])).append("</tool_result>");
      state = {.assistant_due = true, .in_tool_results = true};
    } else if (role == "assistant") {
      render_assistant(out, messages[i], i, state, keep_reasoning_anywhere, last_user, options);
    }
  }
  // The generation prompt is added only when the chat ends on a user or tool turn. After a final
  // assistant message nothing is appended.
  if (options.add_generation_prompt && state.assistant_due) {
    out.append(kAssistant).append(options.enable_thinking ? "<think>" : "</think>");
  }
  return out;
}

}  // namespace parvelin::model
