#include "model/deepseek4_template.h"

#include <gtest/gtest.h>

#include "model/deepseek4_markers.h"
#include "model/model_family.h"
#include "test_json.h"

namespace parvelin::model {
namespace {

using namespace deepseek4;
using testing::json;
using testing::msg;
using testing::msgs;

RenderOptions options(std::optional<std::string> effort, bool thinking, bool clear = true,
                      bool generation = true) {
  return {.reasoning_effort = std::move(effort),
          .enable_thinking = thinking,
          .clear_thinking = clear,
          .add_generation_prompt = generation};
}

std::string render(const std::vector<Json>& messages, const RenderOptions& o,
                   const std::vector<Json>& tools = {}) {
  return deepseek4_family().render_prompt(messages, tools, o);
}

std::string s(std::string_view v) { return std::string(v); }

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

TEST(DeepSeek4Template, EffortPreambleOnlyWithThinkingAndMaxOrHigh) {
  const auto m = msgs({msg("system", "S"), msg("user", "Hi")});
  const std::string turns = "S" + s(kUser) + "Hi" + s(kAssistant);
  EXPECT_EQ(render(m, options("max", true)),
            s(kBeginOfSentence) + s(kEffortMaxPreamble) + turns + "<think>");
  EXPECT_EQ(render(m, options("high", true)),
            s(kBeginOfSentence) + s(kEffortHighPreamble) + turns + "<think>");
  EXPECT_EQ(render(m, options("max", false)), s(kBeginOfSentence) + turns + "</think>");
  EXPECT_EQ(render(m, options("low", true)), s(kBeginOfSentence) + turns + "<think>");
  EXPECT_EQ(render(m, options(std::nullopt, true)), s(kBeginOfSentence) + turns + "<think>");
}

TEST(DeepSeek4Template, SystemTextsJoinAndToolsSectionFollows) {
  const Json tool =
      json(R"({"type":"function","function":{"name":"f","parameters":{"b":1,"a":2}}})");
  const Json untyped = json(R"({"function":{"name":"g"}})");
  const Json skipped = json(R"({"type":"retrieval"})");
  const std::string section = s(kToolsPrefix) +
                              R"({"name":"f","parameters":{"a":2,"b":1}})"
                              "\n"
                              R"({"name":"g"})"
                              "\n" +
                              s(kToolsSuffix);
  const auto o = options(std::nullopt, false, true, false);
  EXPECT_EQ(render(msgs({msg("system", "A"), msg("user", "u"), msg("system", "B")}), o),
            s(kBeginOfSentence) + "A\n\nB" + s(kUser) + "u");
  EXPECT_EQ(render(msgs({msg("system", "A"), msg("system", "B")}), o, {tool, untyped, skipped}),
            s(kBeginOfSentence) + "A\n\nB\n\n" + section);
  EXPECT_EQ(render({}, o, {tool, untyped, skipped}), s(kBeginOfSentence) + section);
  EXPECT_EQ(render({}, o, {skipped}), s(kBeginOfSentence));
}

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
  const std::string with_tools = render(before, o, {tool});
  EXPECT_TRUE(with_tools.ends_with(q + shown + q2)) << with_tools;
  EXPECT_EQ(render(after, options(std::nullopt, false, true, false)),
            s(kBeginOfSentence) + q + dropped);
}

TEST(DeepSeek4Template, ToolCallsBecomeADsmlBlockAndToolResultsShareOneUserSegment) {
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

TEST(DeepSeek4Template, TrailingAssistantSuppressesTheGenerationPrompt) {
  const auto m = msgs({msg("user", "Q"), msg("assistant", "A"), msg("assistant", "B")});
  EXPECT_EQ(render(m, options(std::nullopt, true)),
            s(kBeginOfSentence) + s(kUser) + "Q" + s(kAssistant) + "</think>A" + s(kEndOfSentence) +
                "B" + s(kEndOfSentence));
  EXPECT_EQ(render({}, options("max", true)), s(kBeginOfSentence) + s(kEffortMaxPreamble));
}

}  // namespace
}  // namespace parvelin::model
