/*
 * Checks the DeepSeek-4 prompt renderer by comparing whole rendered prompts with strings built
 * from the marker constants. Each test builds options, renders a conversation and optional tool
 * list through deepseek4_family(), and compares the result byte for byte. The cases cover the
 * effort preamble, how system text and the tools section are placed, when reasoning is kept, how
 * tool calls and tool results are laid out, when the generation prompt is left off, and the shared
 * tool-loop conversations.
 */
#include "model/deepseek4_template.h"

#include <gtest/gtest.h>

#include "chat_conversations.h"
#include "model/deepseek4_markers.h"
#include "model/model_family.h"
#include "test_json.h"

namespace parvelin::model {
namespace {

using namespace deepseek4;
using testing::json;
using testing::msg;
using testing::msgs;

// Clearing and the generation prompt default to on, so most cases only choose effort and thinking.
RenderOptions options(std::optional<std::string> effort, bool thinking, bool clear = true,
                      bool generation = true) {
  return {.reasoning_effort = std::move(effort),
          .enable_thinking = thinking,
          .clear_thinking = clear,
          .add_generation_prompt = generation};
}

// render_prompt takes the tools before the options; the tool list is empty unless a case passes
// one.
std::string render(const std::vector<Json>& messages, const RenderOptions& o,
                   const std::vector<Json>& tools = {}) {
  return deepseek4_family().render_prompt(messages, tools, o);
}

// The markers are string_views, and two string_views cannot be joined with +, so each one is
// copied into a std::string before concatenation.
std::string s(std::string_view v) { return std::string(v); }

// Fixes the byte length of every marker, so an edited marker fails here first rather than as a
// long string mismatch in the tests below.
TEST(DeepSeek4Template, FixedTextsHaveTheirStatedByteLengths) {
  EXPECT_EQ(kBeginOfSentence.size(), 29u);
  EXPECT_EQ(kUser.size(), 12u);
  EXPECT_EQ(kAssistant.size(), 17u);
  EXPECT_EQ(kEndOfSentence.size(), 27u);
  EXPECT_EQ(kEffortMaxPreamble.size(), 528u);
  EXPECT_EQ(kEffortHighPreamble.size(), 476u);
  EXPECT_EQ(kToolsPrefix.size(), 890u);
  EXPECT_EQ(kToolsSuffix.size(), 98u);
  EXPECT_EQ(kBlockOpen.size(), 22u);
  EXPECT_EQ(kBlockClose.size(), 23u);
  EXPECT_EQ(kInvokeOpen.size(), 24u);
  EXPECT_EQ(kInvokeClose.size(), 19u);
  EXPECT_EQ(kParameterOpen.size(), 27u);
  EXPECT_EQ(kParameterClose.size(), 22u);
}

// The preamble goes in only when thinking is on and effort is "max" or "high". The case with
// "low", the case with no effort and the case with thinking off all render without it.
TEST(DeepSeek4Template, EffortPreambleOnlyWithThinkingAndMaxOrHigh) {
  const auto m = msgs({msg("system", "S"), msg("user", "Hi")});
  // System text has no role marker and sits right after the opening marker or preamble; the prompt
  // then ends with the assistant marker.
  const std::string turns = "S" + s(kUser) + "Hi" + s(kAssistant);
  EXPECT_EQ(render(m, options("max", true)),
            s(kBeginOfSentence) + s(kEffortMaxPreamble) + turns + "<think>");
  EXPECT_EQ(render(m, options("high", true)),
            s(kBeginOfSentence) + s(kEffortHighPreamble) + turns + "<think>");
  // With thinking off, "max" effort is ignored, and the generation prompt closes with "</think>"
  // instead of opening "<think>".
  EXPECT_EQ(render(m, options("max", false)), s(kBeginOfSentence) + turns + "</think>");
  EXPECT_EQ(render(m, options("low", true)), s(kBeginOfSentence) + turns + "<think>");
  EXPECT_EQ(render(m, options(std::nullopt, true)), s(kBeginOfSentence) + turns + "<think>");
}

// All system messages are pulled to the front and joined with a blank line, even one that comes
// after a user turn. Each listed tool becomes one JSON line.
TEST(DeepSeek4Template, SystemTextsJoinAndToolsSectionFollows) {
  const Json tool =
      json(R"({"type":"function","function":{"name":"f","parameters":{"b":1,"a":2}}})");
  // A tool with no "type" is still listed by its function.
  const Json untyped = json(R"({"function":{"name":"g"}})");
  // A tool whose type is "retrieval" is left out of the section.
  const Json skipped = json(R"({"type":"retrieval"})");
  // The listed schema has its keys sorted, so "b" then "a" comes out as "a" then "b", with ", "
  // and ": " separators.
  const std::string section = s(kToolsPrefix) +
                              R"({"name": "f", "parameters": {"a": 2, "b": 1}})"
                              "\n"
                              R"({"name": "g"})"
                              "\n" +
                              s(kToolsSuffix);
  // No generation prompt here, so each rendering ends at its last turn.
  const auto o = options(std::nullopt, false, true, false);
  // "B" follows "u" in the input yet is joined into the front as "A\n\nB".
  EXPECT_EQ(render(msgs({msg("system", "A"), msg("user", "u"), msg("system", "B")}), o),
            s(kBeginOfSentence) + "A\n\nB" + s(kUser) + "u");
  // When system text exists, the tools section follows it after a blank line.
  EXPECT_EQ(render(msgs({msg("system", "A"), msg("system", "B")}), o, {tool, untyped, skipped}),
            s(kBeginOfSentence) + "A\n\nB\n\n" + section);
  // With no messages, the tools section comes right after the opening marker.
  EXPECT_EQ(render({}, o, {tool, untyped, skipped}), s(kBeginOfSentence) + section);
  // If every tool is skipped, no section is rendered at all, not even an empty one.
  EXPECT_EQ(render({}, o, {skipped}), s(kBeginOfSentence));
}

// An assistant turn shows its reasoning_content only if no user message follows it. A turn that
// comes before the last user message gets a bare "</think>". Passing tools keeps reasoning
// everywhere, and turning thinking off drops it everywhere.
TEST(DeepSeek4Template, ReasoningDroppedBeforeTheLastUserUnlessToolsAreGiven) {
  Json assistant = msg("assistant", "A");
  assistant["reasoning_content"] = "R";
  const std::string shown = s(kAssistant) + "<think>R</think>A" + s(kEndOfSentence);
  const std::string dropped = s(kAssistant) + "</think>A" + s(kEndOfSentence);
  const std::string q = s(kUser) + "Q";
  const std::string q2 = s(kUser) + "Q2";
  const auto o = options(std::nullopt, true, true, false);
  const Json tool = json(R"({"type":"function","function":{"name":"f"}})");
  const auto after = msgs({msg("user", "Q"), assistant});
  const auto before = msgs({msg("user", "Q"), assistant, msg("user", "Q2")});

  EXPECT_EQ(render(after, o), s(kBeginOfSentence) + q + shown);
  EXPECT_EQ(render(before, o), s(kBeginOfSentence) + q + dropped + q2);
  // Only the tail is compared because the tools section comes before the turns.
  const std::string with_tools = render(before, o, {tool});
  EXPECT_TRUE(with_tools.ends_with(q + shown + q2)) << with_tools;
  // Thinking off drops the reasoning even from a turn after the last user message.
  EXPECT_EQ(render(after, options(std::nullopt, false, true, false)),
            s(kBeginOfSentence) + q + dropped);
}

// String arguments are parsed as JSON and written one parameter per line in sorted key order, so
// "city" comes before "days". A string value is flagged "true" and written raw; other values are
// flagged "false" and dumped. The "{oops" arguments do not parse, so that invoke has no
// parameters. The two tool messages share one user segment.
TEST(DeepSeek4Template, ToolCallsBecomeADsmlBlockAndToolResultsShareOneUserSegment) {
  // Even with empty content, the block is preceded by "\n\n".
  Json assistant = msg("assistant", "");
  assistant["tool_calls"] = json(
      R"([{"function":{"name":"weather","arguments":"{\"days\":3,\"city\":\"Paris\"}"}},
          {"function":{"name":"bad","arguments":"{oops"}}])");
  const auto m = msgs({msg("user", "Q"), assistant, msg("tool", "r1"), msg("tool", "r2")});
  EXPECT_EQ(render(m, options(std::nullopt, false)),
            s(kBeginOfSentence) + s(kUser) + "Q" + s(kAssistant) + "</think>\n\n" + s(kBlockOpen) +
                "\n" + s(kInvokeOpen) + "weather\">\n" + s(kParameterOpen) +
                "city\" string=\"true\">Paris" + s(kParameterClose) + "\n" + s(kParameterOpen) +
                "days\" string=\"false\">3" + s(kParameterClose) + "\n" + s(kInvokeClose) + "\n" +
                s(kInvokeOpen) + "bad\">\n" + s(kInvokeClose) + "\n" + s(kBlockClose) +
                s(kEndOfSentence) + s(kUser) + "<tool_result>r1</tool_result>" +
                "<tool_result>r2</tool_result>" + s(kAssistant) + "</think>");
}

// A second assistant message right after the first is appended after the end marker with no role
// marker. Because the conversation ends with an assistant turn, no generation prompt is added even
// though the option asks for one. "A" comes after the last user message with thinking on and no
// reasoning, so it gets an empty think block.
TEST(DeepSeek4Template, TrailingAssistantSuppressesTheGenerationPrompt) {
  const auto m = msgs({msg("user", "Q"), msg("assistant", "A"), msg("assistant", "B")});
  EXPECT_EQ(render(m, options(std::nullopt, true)),
            s(kBeginOfSentence) + s(kUser) + "Q" + s(kAssistant) + "<think></think>A" +
                s(kEndOfSentence) + "B" + s(kEndOfSentence));
  // With no messages there is no generation prompt either; only the opening marker and the
  // preamble remain.
  EXPECT_EQ(render({}, options("max", true)), s(kBeginOfSentence) + s(kEffortMaxPreamble));
}

// The expected texts spell the markers out literally instead of using the constants, so these
// cases also pin the marker text itself.
TEST(DeepSeek4Template, ToolLoopConversationsRenderAsTheModelWasTrainedOnThem) {
  using namespace testing;
  // The call block begins with a blank line even when the assistant content is null.
  const std::string weather_call =
      "\n\n<｜DSML｜tool_calls>\n<｜DSML｜invoke name=\"get_weather\">\n"
      "<｜DSML｜parameter name=\"city\" string=\"true\">Paris</｜DSML｜parameter>\n"
      "</｜DSML｜invoke>\n</｜DSML｜tool_calls>";
  const std::string weather_tools =
      s(kToolsPrefix) + R"({"name": "get_weather"})" + "\n" + s(kToolsSuffix);
  // Keys are sorted at every depth of the schema, inside "properties" as well as at the top.
  const std::string search_tools =
      s(kToolsPrefix) +
      R"({"name": "search", "parameters": {"properties": {"filter": {"type": "object"}, )"
      R"("q": {"type": "string"}}, "type": "object"}})"
      "\n" +
      s(kToolsSuffix);
  const Json weather_tool = json(R"({"type":"function","function":{"name":"get_weather"}})");
  // Each case gives a name, a conversation, tools, options and the expected prompt. With tools and
  // thinking on, the tool turn keeps an empty think block. Results that come before a user message
  // share that message's segment, separated by a blank line. Results out of call order, including
  // a stray one, stay in the order they were sent.
  const RenderCase cases[] = {
      {"null content with a tool call",
       null_content_with_tool_call(),
       {},
       options(std::nullopt, false),
       "<｜begin▁of▁sentence｜><｜User｜>Weather in Paris?<｜Assistant｜></think>" + weather_call +
           "<｜end▁of▁sentence｜><｜User｜><tool_result>18C</tool_result><｜Assistant｜></think>"},
      {"thinking tool loop keeps an empty think block",
       null_content_with_tool_call(),
       {weather_tool},
       options(std::nullopt, true),
       "<｜begin▁of▁sentence｜>" + weather_tools +
           "<｜User｜>Weather in Paris?<｜Assistant｜><think></think>" + weather_call +
           "<｜end▁of▁sentence｜><｜User｜><tool_result>18C</tool_result><｜Assistant｜><think>"},
      {"empty reasoning",
       empty_reasoning(),
       {},
       options(std::nullopt, true, true, false),
       "<｜begin▁of▁sentence｜><｜User｜>Q<｜Assistant｜><think></think>A<｜end▁of▁sentence｜>"},
      {"tool results followed by a user message",
       tool_results_then_user(),
       {},
       options(std::nullopt, false),
       "<｜begin▁of▁sentence｜><｜User｜>What is 6*7?<｜Assistant｜></think>\n\n"
       "<｜DSML｜tool_calls>\n<｜DSML｜invoke name=\"calc\">\n"
       "<｜DSML｜parameter name=\"expr\" string=\"true\">6*7</｜DSML｜parameter>\n"
       "</｜DSML｜invoke>\n</｜DSML｜tool_calls><｜end▁of▁sentence｜>"
       "<｜User｜><tool_result>42</tool_result>\n\nNow explain<｜Assistant｜></think>"},
      {"results out of call order stay as sent",
       results_out_of_call_order(),
       {},
       options(std::nullopt, false),
       "<｜begin▁of▁sentence｜><｜User｜>Compare<｜Assistant｜></think>\n\n"
       "<｜DSML｜tool_calls>\n<｜DSML｜invoke name=\"get_weather\">\n"
       "<｜DSML｜parameter name=\"city\" string=\"true\">Paris</｜DSML｜parameter>\n"
       "</｜DSML｜invoke>\n<｜DSML｜invoke name=\"get_weather\">\n"
       "<｜DSML｜parameter name=\"city\" string=\"true\">Rome</｜DSML｜parameter>\n"
       "</｜DSML｜invoke>\n</｜DSML｜tool_calls><｜end▁of▁sentence｜><｜User｜>"
       "<tool_result>Rome: 25C</tool_result><tool_result>stray</tool_result>"
       "<tool_result>Paris: 18C</tool_result><｜Assistant｜></think>"},
      {"nested arguments and schema",
       nested_arguments(),
       {search_tool()},
       options(std::nullopt, false, true, false),
       "<｜begin▁of▁sentence｜>" + search_tools +
           "<｜User｜>Find<｜Assistant｜></think>\n\n<｜DSML｜tool_calls>\n"
           "<｜DSML｜invoke name=\"search\">\n<｜DSML｜parameter name=\"filter\" "
           "string=\"false\">{\"limit\": 2, \"tags\": [\"a\", \"b\"]}</｜DSML｜parameter>\n"
           "<｜DSML｜parameter name=\"q\" string=\"true\">x</｜DSML｜parameter>\n"
           "</｜DSML｜invoke>\n</｜DSML｜tool_calls><｜end▁of▁sentence｜>"},
  };
  expect_renderings(deepseek4_family(), cases);
}

}  // namespace
}  // namespace parvelin::model
