#include "model/qwen35moe_template.h"

#include <gtest/gtest.h>

#include "chat_conversations.h"
#include "model/model_family.h"
#include "test_json.h"

namespace parvelin::model {
namespace {

using testing::json;
using testing::msg;
using testing::msgs;

RenderOptions options(bool thinking, bool clear = true, bool generation = true) {
  return {.reasoning_effort = std::nullopt,
          .enable_thinking = thinking,
          .clear_thinking = clear,
          .add_generation_prompt = generation};
}

std::string render(const std::vector<Json>& messages, const RenderOptions& o,
                   const std::vector<Json>& tools = {}) {
  return qwen35moe_family().render_prompt(messages, tools, o);
}

const Json kGetWeather = json(R"({"type":"function","function":{"name":"get_weather"}})");
const std::string kFooterStart = "\n</tools>\n\nIf you choose to call a function ONLY reply";

TEST(Qwen35MoeTemplate, SystemAndUserWithGenerationPromptThinkingOnAndOff) {
  const auto m = msgs({msg("system", "S"), msg("user", "Hi")});
  EXPECT_EQ(render(m, options(true)),
            "<|im_start|>system\nS<|im_end|>\n<|im_start|>user\nHi<|im_end|>\n"
            "<|im_start|>assistant\n<think>\n");
  EXPECT_EQ(render(m, options(false)),
            "<|im_start|>system\nS<|im_end|>\n<|im_start|>user\nHi<|im_end|>\n"
            "<|im_start|>assistant\n<think>\n\n</think>\n\n");
  EXPECT_EQ(render(m, options(true, true, false)),
            "<|im_start|>system\nS<|im_end|>\n<|im_start|>user\nHi<|im_end|>\n");
}

TEST(Qwen35MoeTemplate, ToolsBlockListsSpacedJsonThenFooterThenNonBlankSystemText) {
  const std::string rendered =
      render(msgs({msg("system", " \n "), msg("user", "x")}), options(true), {kGetWeather});
  const std::string expected_head =
      "<|im_start|>system\n# Tools\n\nYou have access to the following functions:\n\n<tools>\n"
      "{\"function\": {\"name\": \"get_weather\"}, \"type\": \"function\"}" +
      kFooterStart;
  EXPECT_EQ(rendered.substr(0, expected_head.size()), expected_head);
  EXPECT_NE(rendered.find("</IMPORTANT><|im_end|>\n<|im_start|>user\nx"), std::string::npos);

  const std::string with_system =
      render(msgs({msg("system", " S "), msg("user", "x")}), options(true), {kGetWeather});
  EXPECT_NE(with_system.find("</IMPORTANT>\n\nS<|im_end|>\n"), std::string::npos);
}

TEST(Qwen35MoeTemplate, FixedToolTextsHaveTheirStatedLengths) {
  const std::string rendered = render({}, options(true, true, false), {json("1")});
  const std::string prefix = "<|im_start|>system\n";
  const std::string suffix = "<|im_end|>\n";
  // header + "\n1" + footer
  EXPECT_EQ(rendered.size(), prefix.size() + 61 + 2 + 826 + suffix.size());
}

TEST(Qwen35MoeTemplate, SystemMessageOnlyCountsWhenFirst) {
  EXPECT_EQ(render(msgs({msg("user", "a"), msg("user", "b"), msg("system", "S")}),
                   options(true, true, false)),
            "<|im_start|>user\na<|im_end|>\n<|im_start|>user\nb<|im_end|>\n");
}

TEST(Qwen35MoeTemplate, ReasoningShownOnlyAfterTheLastQueryWhileClearing) {
  Json assistant = msg("assistant", "A");
  assistant["reasoning_content"] = "R";
  const std::string turn = "<|im_start|>assistant\n<think>\nR\n</think>\n\nA<|im_end|>\n";
  const std::string bare = "<|im_start|>assistant\nA<|im_end|>\n";
  const std::string q = "<|im_start|>user\nQ<|im_end|>\n";
  const std::string q2 = "<|im_start|>user\nQ2<|im_end|>\n";
  EXPECT_EQ(render(msgs({msg("user", "Q"), assistant}), options(true, true, false)), q + turn);
  EXPECT_EQ(
      render(msgs({msg("user", "Q"), assistant, msg("user", "Q2")}), options(true, true, false)),
      q + bare + q2);
  EXPECT_EQ(
      render(msgs({msg("user", "Q"), assistant, msg("user", "Q2")}), options(true, false, false)),
      q + turn + q2);
}

TEST(Qwen35MoeTemplate, ReasoningIsTakenFromThinkMarkersInTheContent) {
  const auto m = msgs({msg("user", "Q"), msg("assistant", "<think>\nR\n</think>\n\nA")});
  EXPECT_EQ(render(m, options(true, true, false)),
            "<|im_start|>user\nQ<|im_end|>\n"
            "<|im_start|>assistant\n<think>\nR\n</think>\n\nA<|im_end|>\n");
}

TEST(Qwen35MoeTemplate, WrappedToolResponsesAreNotQueries) {
  Json assistant = msg("assistant", "A");
  assistant["reasoning_content"] = "R";
  const auto m = msgs({msg("user", "<tool_response>x</tool_response>"), assistant});
  EXPECT_EQ(render(m, options(true, true, false)),
            "<|im_start|>user\n<tool_response>x</tool_response><|im_end|>\n"
            "<|im_start|>assistant\nA<|im_end|>\n");
}

TEST(Qwen35MoeTemplate, ConsecutiveToolMessagesShareOneUserTurn) {
  const auto m = msgs({msg("user", "Q"), msg("tool", "r1"), msg("tool", "r2"), msg("user", "x")});
  EXPECT_EQ(render(m, options(true, true, false)),
            "<|im_start|>user\nQ<|im_end|>\n"
            "<|im_start|>user\n<tool_response>\nr1\n</tool_response>"
            "\n<tool_response>\nr2\n</tool_response><|im_end|>\n"
            "<|im_start|>user\nx<|im_end|>\n");
}

TEST(Qwen35MoeTemplate, ToolCallParametersInKeyOrderWithRawTextsAndSpacedJson) {
  Json assistant = msg("assistant", "Sure");
  assistant["tool_calls"] = json(R"([
      {"function":{"name":"f","arguments":"{\"b\":1,\"a\":\"x y\"}"}},
      {"function":{"name":"g","arguments":{"p":{"k":[1,"v"]}}}},
      {"function":{"name":"h","arguments":"{not json"}}])");
  const auto m = msgs({msg("user", "Q"), assistant});
  EXPECT_EQ(render(m, options(true, false, false)),
            "<|im_start|>user\nQ<|im_end|>\n<|im_start|>assistant\n<think>\n\n</think>\n\nSure\n\n"
            "<tool_call>\n<function=f>\n<parameter=a>\nx y\n</parameter>\n"
            "<parameter=b>\n1\n</parameter>\n</function>\n</tool_call>\n"
            "<tool_call>\n<function=g>\n<parameter=p>\n{\"k\": [1, \"v\"]}\n</parameter>\n"
            "</function>\n</tool_call>\n"
            "<tool_call>\n<function=h>\n</function>\n</tool_call><|im_end|>\n");
}

TEST(Qwen35MoeTemplate, FirstToolCallNeedsNoSeparatorAfterEmptyContent) {
  Json assistant = msg("assistant", nullptr);
  assistant.erase("content");
  assistant["tool_calls"] = json(R"([{"name":"f","arguments":{}}])");
  EXPECT_EQ(render(msgs({assistant}), options(true, true, false)),
            "<|im_start|>assistant\n<tool_call>\n<function=f>\n</function>\n</tool_call>"
            "<|im_end|>\n");
}

TEST(Qwen35MoeTemplate, MessagesWithoutTextualRoleAndNoMessagesAtAll) {
  EXPECT_EQ(
      render(msgs({json(R"({"role":5,"content":"x"})"), json("[]")}), options(false, true, true)),
      "<|im_start|>assistant\n<think>\n\n</think>\n\n");
}

TEST(Qwen35MoeTemplate, ToolLoopConversationsRenderAsTheModelWasTrainedOnThem) {
  using namespace testing;
  const RenderCase cases[] = {
      {"null content with a tool call",
       null_content_with_tool_call(),
       {},
       options(false),
       "<|im_start|>user\nWeather in Paris?<|im_end|>\n"
       "<|im_start|>assistant\n<think>\n\n</think>\n\n<tool_call>\n<function=get_weather>\n"
       "<parameter=city>\nParis\n</parameter>\n</function>\n</tool_call><|im_end|>\n"
       "<|im_start|>user\n<tool_response>\n18C\n</tool_response><|im_end|>\n"
       "<|im_start|>assistant\n<think>\n\n</think>\n\n"},
      {"empty reasoning",
       empty_reasoning(),
       {},
       options(true, true, false),
       "<|im_start|>user\nQ<|im_end|>\n<|im_start|>assistant\n<think>\n\n</think>\n\nA"
       "<|im_end|>\n"},
      {"tool results followed by a user message",
       tool_results_then_user(),
       {},
       options(false),
       "<|im_start|>user\nWhat is 6*7?<|im_end|>\n<|im_start|>assistant\n<tool_call>\n"
       "<function=calc>\n<parameter=expr>\n6*7\n</parameter>\n</function>\n</tool_call>"
       "<|im_end|>\n<|im_start|>user\n<tool_response>\n42\n</tool_response><|im_end|>\n"
       "<|im_start|>user\nNow explain<|im_end|>\n<|im_start|>assistant\n<think>\n\n</think>\n\n"},
      {"results out of call order stay as sent",
       results_out_of_call_order(),
       {},
       options(false),
       "<|im_start|>user\nCompare<|im_end|>\n<|im_start|>assistant\n<think>\n\n</think>\n\n"
       "<tool_call>\n<function=get_weather>\n<parameter=city>\nParis\n</parameter>\n"
       "</function>\n</tool_call>\n<tool_call>\n<function=get_weather>\n<parameter=city>\nRome\n"
       "</parameter>\n</function>\n</tool_call><|im_end|>\n<|im_start|>user\n<tool_response>\n"
       "Rome: 25C\n</tool_response>\n<tool_response>\nstray\n</tool_response>\n"
       "<tool_response>\nParis: 18C\n</tool_response><|im_end|>\n"
       "<|im_start|>assistant\n<think>\n\n</think>\n\n"},
      {"nested arguments",
       nested_arguments(),
       {},
       options(false, true, false),
       "<|im_start|>user\nFind<|im_end|>\n<|im_start|>assistant\n<think>\n\n</think>\n\n"
       "<tool_call>\n<function=search>\n<parameter=filter>\n"
       R"({"limit": 2, "tags": ["a", "b"]})"
       "\n</parameter>\n<parameter=q>\nx\n</parameter>\n</function>\n</tool_call><|im_end|>\n"},
  };
  expect_renderings(qwen35moe_family(), cases);
}

}  // namespace
}  // namespace parvelin::model
