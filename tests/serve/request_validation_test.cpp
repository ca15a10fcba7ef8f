/*
 * Drives each request validator with JSON bodies and compares the outcome with an exact refusal
 * message or with "<accepted>". A body is decoded by decode_chat_request and then handed to one
 * validator. Most cases go through the with helper, so the single user message is valid and only
 * the members under test vary. Several cases hold two faults on purpose to pin which check runs
 * first, and messages name JSON paths such as messages[1].role so the first bad field is
 * identified.
 */
#include "serve/api/request_validation.h"

#include <gtest/gtest.h>

#include <string>

namespace parvelin::serve {
namespace {

// A body that fails to decode records a test failure and yields a default request, so the
// remaining assertions still run instead of dereferencing an empty result.
ChatCompletionRequest request_of(const std::string& body) {
  auto decoded = decode_chat_request(body);
  EXPECT_TRUE(decoded.has_value()) << body << ": " << decoded.error().description;
  return decoded ? std::move(*decoded) : ChatCompletionRequest{};
}

// A request whose messages and other members are the given JSON members.
ChatCompletionRequest with(const std::string& members) {
  // An empty members string adds no comma, so with("") gives just the one-message request.
  return request_of(R"({"messages": [{"role": "user", "content": "hi"}])" +
                    (members.empty() ? "" : ", " + members) + "}");
}

template <class T>
std::string error_of(const Expected<T>& result) {
  // "<accepted>" cannot collide with a refusal message, which lets success and failure be compared
  // as one string.
  return result ? "<accepted>" : result.error().message();
}

// ---- validate_unsupported_options ----

TEST(UnsupportedOptions, OneChoiceOfTextIsAllThatIsAccepted) {
  struct Case {
    const char* members;
    const char* error;  // empty: accepted
  };
  // Only an n of 1 or null and a text response_format pass. The refusal quotes the value as JSON,
  // so a string "1" shows with its quotes and a bare "text" string is refused like an unsupported
  // type.
  const Case cases[] = {
      {"", ""},
      {R"("n": 1)", ""},
      {R"("n": null)", ""},
      {R"("response_format": {"type": "text"})", ""},
      {R"("n": 2)", "n must be 1: one choice is generated per request (got 2)"},
      {R"("n": 0)", "n must be 1: one choice is generated per request (got 0)"},
      {R"("n": "1")", "n must be 1: one choice is generated per request (got \"1\")"},
      {R"("response_format": {"type": "json_object"})",
       "response_format json_object is not supported: only {\"type\":\"text\"} is (no JSON or "
       "schema output)"},
      {R"("response_format": {"type": "json_schema", "json_schema": {"name": "x"}})",
       "response_format json_schema is not supported: only {\"type\":\"text\"} is (no JSON or "
       "schema output)"},
      {R"("response_format": "text")",
       "response_format \"text\" is not supported: only {\"type\":\"text\"} is (no JSON or "
       "schema output)"},
  };
  for (const Case& c : cases) {
    // An empty error in a case means the request must be accepted.
    EXPECT_EQ(error_of(validate_unsupported_options(with(c.members))),
              *c.error ? c.error : "<accepted>")
        << c.members;
  }
}

// ---- validate_messages ----

struct MessageCase {
  const char* body;
  const char* error;  // empty: accepted
};

// Content is required for user and tool roles, and null counts as missing, while a system message
// may have an empty string. An array must be non-empty; its parts may be bare strings or objects
// with a non-empty type string. Only text parts have their text checked, so image_url passes with
// no other fields and an empty text is allowed.
class MessageValidation : public ::testing::TestWithParam<MessageCase> {};

// The last case puts a bad content in message 0 ahead of a non-object message 1, and message 0's
// error is reported. This shows each message is checked completely before the next.
TEST_P(MessageValidation, RefusesTheFirstBadShapeWithItsPath) {
  const auto result = validate_messages(request_of(GetParam().body));
  const std::string expected = GetParam().error;
  EXPECT_EQ(error_of(result), expected.empty() ? "<accepted>" : expected) << GetParam().body;
}

// Roles must match one of four names exactly, so "User" is refused. reasoning_content may be null.
// Tool-call arguments may be an object or a string holding one, even with surrounding whitespace,
// and type may be omitted. An empty tool_calls array does not stand in for content, any tool_calls
// on a non-assistant message is refused even when null, and a name of only whitespace counts as
// empty. "{a:1}" fails as invalid JSON while "[1]" fails as not an object.
INSTANTIATE_TEST_SUITE_P(
    Cases, MessageValidation,
    ::testing::Values(
        MessageCase{R"({"messages": []})", "messages must not be empty"},
        MessageCase{R"({"messages": ["hi"]})", "messages[0] must be an object"},
        MessageCase{R"({"messages": [{"role": "user", "content": "a"}, {"content": "b"}]})",
                    "messages[1].role must be a string"},
        MessageCase{R"({"messages": [{"role": "User", "content": "a"}]})",
                    "messages[0].role must be one of system, user, assistant, tool"},
        MessageCase{R"({"messages": [{"role": "assistant", "content": "a",
                                      "reasoning_content": 1}]})",
                    "messages[0].reasoning_content must be a string or null"},
        MessageCase{R"({"messages": [{"role": "assistant", "content": "a",
                                      "reasoning_content": null}]})",
                    ""},
        // Tool calls.
        MessageCase{R"({"messages": [{"role": "assistant", "tool_calls": [
                        {"type": "function", "function": {"name": "f", "arguments": {"a": 1}}}]}]})",
                    ""},
        MessageCase{R"({"messages": [{"role": "assistant", "tool_calls": [
                        {"function": {"name": "f", "arguments": " {\"a\": [1]} "}}]}]})",
                    ""},
        MessageCase{R"({"messages": [{"role": "assistant", "tool_calls": []}]})",
                    "messages[0].content is required for role assistant"},
        MessageCase{R"({"messages": [{"role": "user", "content": "a", "tool_calls": null}]})",
                    "messages[0].tool_calls is only valid for assistant messages"},
        MessageCase{R"({"messages": [{"role": "assistant", "content": "a", "tool_calls": {}}]})",
                    "messages[0].tool_calls must be an array"},
        MessageCase{R"({"messages": [{"role": "assistant", "tool_calls": [
                        {"function": {"name": "f", "arguments": {}}}, 3]}]})",
                    "messages[0].tool_calls[1] must be an object"},
        MessageCase{R"({"messages": [{"role": "assistant", "tool_calls": [
                        {"type": "tool", "function": {"name": "f", "arguments": {}}}]}]})",
                    "messages[0].tool_calls[0].type must be \"function\""},
        MessageCase{
            R"({"messages": [{"role": "assistant", "tool_calls": [{"type": "function"}]}]})",
            "messages[0].tool_calls[0].function must be an object"},
        MessageCase{R"({"messages": [{"role": "assistant", "tool_calls": [
                        {"function": {"name": 1, "arguments": {}}}]}]})",
                    "messages[0].tool_calls[0].function.name must be a string"},
        MessageCase{R"({"messages": [{"role": "assistant", "tool_calls": [
                        {"function": {"name": " \u3000\n", "arguments": {}}}]}]})",
                    "messages[0].tool_calls[0].function.name must not be empty"},
        MessageCase{R"({"messages": [{"role": "assistant", "tool_calls": [
                        {"function": {"name": "f"}}]}]})",
                    "messages[0].tool_calls[0].function.arguments is required"},
        MessageCase{R"({"messages": [{"role": "assistant", "tool_calls": [
                        {"function": {"name": "f", "arguments": "{a:1}"}}]}]})",
                    "messages[0].tool_calls[0].function.arguments must contain valid JSON"},
        MessageCase{R"({"messages": [{"role": "assistant", "tool_calls": [
                        {"function": {"name": "f", "arguments": "[1]"}}]}]})",
                    "messages[0].tool_calls[0].function.arguments must encode a JSON object"},
        MessageCase{R"({"messages": [{"role": "assistant", "tool_calls": [
                        {"function": {"name": "f", "arguments": null}}]}]})",
                    "messages[0].tool_calls[0].function.arguments must be a JSON string or object"},
        MessageCase{R"({"messages": [{"role": "assistant", "tool_calls": [
                        {"function": {"name": "f", "arguments": 5}}]}]})",
                    "messages[0].tool_calls[0].function.arguments must be a JSON string or object"},
        // Content.
        MessageCase{R"({"messages": [{"role": "tool"}]})",
                    "messages[0].content is required for role tool"},
        MessageCase{R"({"messages": [{"role": "user", "content": null}]})",
                    "messages[0].content is required for role user"},
        MessageCase{R"({"messages": [{"role": "system", "content": ""}]})", ""},
        MessageCase{R"({"messages": [{"role": "user", "content": []}]})",
                    "messages[0].content must not be empty"},
        MessageCase{R"({"messages": [{"role": "user", "content": ["a", {"type": "image_url"},
                                      {"type": "text", "text": ""}]}]})",
                    ""},
        MessageCase{R"({"messages": [{"role": "user", "content": ["a", {"text": "b"}]}]})",
                    "messages[0].content[1].type must be a string"},
        MessageCase{R"({"messages": [{"role": "user", "content": [{"type": ""}]}]})",
                    "messages[0].content[0].type must not be empty"},
        MessageCase{R"({"messages": [{"role": "user", "content": [{"type": "text", "text": 1}]}]})",
                    "messages[0].content[0].text must be a string"},
        MessageCase{R"({"messages": [{"role": "user", "content": [null]}]})",
                    "messages[0].content[0] must be a string or object"},
        MessageCase{R"({"messages": [{"role": "user", "content": 5}]})",
                    "messages[0].content must be a string, array, or null"},
        // Every message is checked completely before the next.
        MessageCase{R"({"messages": [{"role": "user", "content": 5}, "x"]})",
                    "messages[0].content must be a string, array, or null"}));

struct ToolCase {
  const char* members;
  const char* error;
};

class ToolValidation : public ::testing::TestWithParam<ToolCase> {};

// Tools and tool_choice are checked through validate_messages, so their errors share its result.
TEST_P(ToolValidation, RefusesTheFirstBadToolOrChoice) {
  const auto result = validate_messages(with(GetParam().members));
  const std::string expected = GetParam().error;
  EXPECT_EQ(error_of(result), expected.empty() ? "<accepted>" : expected) << GetParam().members;
}

// A null description is refused here, though reasoning_content accepts null, and an array is
// refused as parameters. Tools are still checked when the choice is "none". Any tool_choice other
// than "auto", "none" or null is refused, including a named-function object and a boolean.
INSTANTIATE_TEST_SUITE_P(
    Cases, ToolValidation,
    ::testing::Values(
        ToolCase{R"("tools": [{"type": "function", "function": {"name": "f", "description": "d",
                                                                 "parameters": {}}}])",
                 ""},
        ToolCase{R"("tools": [[]])", "tools[0] must be an object"},
        ToolCase{R"("tools": [{"type": "function", "function": {"name": "f"}}, {"function": {}}])",
                 "tools[1].type must be \"function\""},
        ToolCase{R"("tools": [{"type": "function", "function": "f"}])",
                 "tools[0].function must be an object"},
        ToolCase{R"("tools": [{"type": "function", "function": {}}])",
                 "tools[0].function.name must be a string"},
        ToolCase{R"("tools": [{"type": "function", "function": {"name": "\t"}}])",
                 "tools[0].function.name must not be empty"},
        ToolCase{
            R"("tools": [{"type": "function", "function": {"name": "f", "description": null}}])",
            "tools[0].function.description must be a string"},
        ToolCase{
            R"("tools": [{"type": "function", "function": {"name": "f", "parameters": null}}])",
            "tools[0].function.parameters must be an object"},
        ToolCase{R"("tools": [{"type": "function", "function": {"name": "f", "parameters": []}}])",
                 "tools[0].function.parameters must be an object"},
        // Tools are validated even when the choice is "none"; the choice comes last.
        ToolCase{R"("tool_choice": "none", "tools": [1])", "tools[0] must be an object"},
        ToolCase{R"("tool_choice": "required")", "tool_choice supports only \"auto\" or \"none\""},
        ToolCase{R"("tool_choice": {"type": "function"})",
                 "tool_choice supports only \"auto\" or \"none\""},
        ToolCase{R"("tool_choice": false)", "tool_choice supports only \"auto\" or \"none\""}));

// The validator's value tests true only for "none"; a missing, null or "auto" choice keeps the
// tools.
TEST(ToolChoice, OnlyNoneDropsTheTools) {
  EXPECT_FALSE(*validate_messages(with("")));
  EXPECT_FALSE(*validate_messages(with(R"("tool_choice": null)")));
  EXPECT_FALSE(*validate_messages(with(R"("tool_choice": "auto")")));
  EXPECT_TRUE(*validate_messages(with(R"("tool_choice": "none", "tools": [])")));
}

// ---- validate_reasoning_effort ----

TEST(ReasoningEffort, StartsFromTheFamilyDefaults) {
  // With no request options, glm52 gives effort "max" with thinking on, thinking history cleared
  // and a generation prompt added.
  const auto options = validate_reasoning_effort(with(""), model::glm52_family());
  ASSERT_TRUE(options);
  EXPECT_EQ(options->reasoning_effort, "max");
  EXPECT_TRUE(options->enable_thinking);
  EXPECT_TRUE(options->clear_thinking);
  EXPECT_TRUE(options->add_generation_prompt);

  // qwen35moe has no effort default, so reasoning_effort stays empty.
  const auto none = validate_reasoning_effort(with(""), model::qwen35moe_family());
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->reasoning_effort);
}

TEST(ReasoningEffort, RequestValuesReplaceTheDefaults) {
  const auto& family = model::deepseek4_family();
  auto options = validate_reasoning_effort(
      with(R"("reasoning_effort": "high", "chat_template_kwargs": {"enable_thinking": true})"),
      family);
  ASSERT_TRUE(options);
  EXPECT_EQ(options->reasoning_effort, "high");
  EXPECT_TRUE(options->enable_thinking);

  // Effort may come from chat_template_kwargs alone, and a null enable_thinking there leaves
  // enable_thinking testing false.
  options = validate_reasoning_effort(
      with(R"("chat_template_kwargs": {"reasoning_effort": "max", "enable_thinking": null})"),
      family);
  ASSERT_TRUE(options);
  EXPECT_EQ(options->reasoning_effort, "max");
  EXPECT_FALSE(options->enable_thinking);

  // The same value given in both places is not a conflict.
  options = validate_reasoning_effort(
      with(R"("reasoning_effort": "max", "chat_template_kwargs": {"reasoning_effort": "max"})"),
      family);
  ASSERT_TRUE(options);
  EXPECT_EQ(options->reasoning_effort, "max");
}

struct EffortCase {
  const char* members;
  const char* error;
};

class ReasoningEffortRefusal : public ::testing::TestWithParam<EffortCase> {};

TEST_P(ReasoningEffortRefusal, NamesTheConflictOrTheAcceptedValues) {
  const auto result =
      validate_reasoning_effort(with(GetParam().members), model::deepseek4_family());
  EXPECT_EQ(error_of(result), GetParam().error);
}

// The conflict message quotes both values as JSON strings. Effort names are matched exactly, so
// "medium" and "High" are refused, and the message lists deepseek4's accepted values.
// clear_thinking true cannot be combined with preserve_thinking true or drop_thinking false, and
// the message names the second option.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReasoningEffortRefusal,
    ::testing::Values(
        EffortCase{
            R"("reasoning_effort": "high", "chat_template_kwargs": {"reasoning_effort": "lo\"w"})",
            R"(reasoning_effort conflicts with chat_template_kwargs.reasoning_effort ("high" != "lo\"w"))"},
        EffortCase{R"("reasoning_effort": "medium")",
                   "reasoning_effort must be one of low, high, max for model family deepseek4"},
        EffortCase{R"("chat_template_kwargs": {"reasoning_effort": "High"})",
                   "reasoning_effort must be one of low, high, max for model family deepseek4"},
        EffortCase{R"("chat_template_kwargs": {"clear_thinking": true, "preserve_thinking": true})",
                   "chat_template_kwargs.preserve_thinking conflicts with another thinking-history "
                   "option"},
        EffortCase{R"("chat_template_kwargs": {"clear_thinking": true, "drop_thinking": false})",
                   "chat_template_kwargs.drop_thinking conflicts with another thinking-history "
                   "option"}));

TEST(ReasoningEffort, FamilyWithoutEffortsRefusesAny) {
  EXPECT_EQ(error_of(validate_reasoning_effort(with(R"("reasoning_effort": "high")"),
                                               model::qwen35moe_family())),
            "model family qwen35moe does not support reasoning_effort");
}

TEST(ReasoningEffort, ThinkingHistoryOptionsSetClearThinking) {
  // clear_thinking starts true. Setting clear_thinking false, drop_thinking false or
  // preserve_thinking true turns it off, and the opposite settings keep it on. Options that agree
  // may be combined, and a null clear_thinking is ignored.
  const struct {
    const char* kwargs;
    bool clear;
  } cases[] = {
      {"{}", true},
      {R"({"clear_thinking": false})", false},
      {R"({"drop_thinking": false})", false},
      {R"({"drop_thinking": true})", true},
      {R"({"preserve_thinking": true})", false},
      {R"({"preserve_thinking": false})", true},
      {R"({"clear_thinking": false, "drop_thinking": false, "preserve_thinking": true})", false},
      {R"({"clear_thinking": null, "preserve_thinking": true})", false},
  };
  for (const auto& c : cases) {
    const auto options = validate_reasoning_effort(
        with(std::string(R"("chat_template_kwargs": )") + c.kwargs), model::glm52_family());
    ASSERT_TRUE(options) << c.kwargs << ": " << options.error().message();
    EXPECT_EQ(options->clear_thinking, c.clear) << c.kwargs;
  }
}

// ---- validate_sampling ----

TEST(Sampling, DefaultsAndFamilyPenalty) {
  // With no sampling members, glm52 supplies these defaults, including its repetition penalty of
  // 1.2 over a 64-token window, and leaves the seed unset.
  const auto params = validate_sampling(with(""), model::glm52_family());
  ASSERT_TRUE(params);
  EXPECT_EQ(params->temperature, 0.7f);
  EXPECT_EQ(params->top_p, 0.9f);
  EXPECT_EQ(params->frequency_penalty, 0.0f);
  EXPECT_EQ(params->repetition_penalty, 1.2f);
  EXPECT_EQ(params->repetition_window, 64u);
  EXPECT_FALSE(params->seed);
}

TEST(Sampling, CarriesRequestValuesAtTheBoundaries) {
  // The bounds are inclusive: temperature 2, top_p 0 and frequency_penalty -2 pass unchanged, and
  // a presence_penalty of 0 is allowed.
  const auto params = validate_sampling(
      with(R"("temperature": 2, "top_p": 0, "frequency_penalty": -2, "presence_penalty": 0,
              "seed": 42)"),
      model::deepseek4_family());
  ASSERT_TRUE(params);
  EXPECT_EQ(params->temperature, 2.0f);
  EXPECT_EQ(params->top_p, 0.0f);
  EXPECT_EQ(params->frequency_penalty, -2.0f);
  EXPECT_EQ(params->seed, 42u);
}

TEST(Sampling, RefusesOutOfRangeAndNonFiniteValuesInOrder) {
  // 1e300 and -1e39 lie far outside the ranges and are refused with the same range messages.
  // presence_penalty 0.5 is in range but refused as unsupported. With top_p 2 beside it, the top_p
  // range error wins, so range checks run before the support check.
  const struct {
    const char* members;
    const char* error;
  } cases[] = {
      {R"("temperature": 2.0001)", "temperature must be a finite number between 0 and 2"},
      {R"("temperature": -0.1)", "temperature must be a finite number between 0 and 2"},
      {R"("temperature": 1e300)", "temperature must be a finite number between 0 and 2"},
      {R"("top_p": 1.5)", "top_p must be a finite number between 0 and 1"},
      {R"("frequency_penalty": -2.5)",
       "frequency_penalty must be a finite number between -2 and 2"},
      {R"("presence_penalty": 3)", "presence_penalty must be a finite number between -2 and 2"},
      {R"("presence_penalty": -1e39)", "presence_penalty must be a finite number between -2 and 2"},
      {R"("presence_penalty": 0.5)", "non-zero presence_penalty is not supported"},
      {R"("presence_penalty": 0.5, "top_p": 2)", "top_p must be a finite number between 0 and 1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(validate_sampling(with(c.members), model::glm52_family())), c.error)
        << c.members;
  }
}

// ---- validate_max_tokens ----

TEST(MaxTokens, BudgetFromContextAndRequest) {
  // The default budget is 2048, lowered to a smaller context such as 1000. An explicit value may
  // reach 8192 with context 8192 and 65536 with context 100000; the largest 64-bit number is
  // refused by that cap. When both fields are set they must agree, zero is refused, and a null one
  // is ignored.
  const struct {
    const char* members;
    uint64_t context;
    const char* outcome;  // the budget, or the refusal
  } cases[] = {
      {"", 8192, "2048"},
      {"", 100000, "2048"},
      {"", 1000, "1000"},
      {R"("max_tokens": 8192)", 8192, "8192"},
      {R"("max_tokens": 8193)", 8192,
       "max_completion_tokens must not exceed 8192 for this server/model"},
      {R"("max_completion_tokens": 65536)", 100000, "65536"},
      {R"("max_completion_tokens": 65537)", 100000,
       "max_completion_tokens must not exceed 65536 for this server/model"},
      {R"("max_tokens": 18446744073709551615)", 100000,
       "max_completion_tokens must not exceed 65536 for this server/model"},
      {R"("max_tokens": 100, "max_completion_tokens": 200)", 8192,
       "max_tokens conflicts with max_completion_tokens (100 != 200)"},
      {R"("max_tokens": 300, "max_completion_tokens": 300)", 8192, "300"},
      {R"("max_tokens": 0, "max_completion_tokens": 0)", 8192,
       "max_completion_tokens must be greater than zero"},
      {R"("max_tokens": 0)", 8192, "max_completion_tokens must be greater than zero"},
      {R"("max_tokens": null, "max_completion_tokens": 5)", 8192, "5"},
  };
  for (const auto& c : cases) {
    const auto budget = validate_max_tokens(with(c.members), c.context);
    EXPECT_EQ(budget ? std::to_string(*budget) : budget.error().message(), c.outcome)
        << c.members << " context " << c.context;
  }
}

// ---- validate_stop ----

TEST(Stop, FormsAndLimits) {
  const std::string max_entry(1024, 'x');
  const std::string long_entry(1025, 'x');
  // A null, missing or empty stop gives no entries, and duplicates are dropped keeping first-seen
  // order, so b, a, b becomes b|a. Five identical entries are still refused, so the limit of 4 is
  // checked before duplicates go. A non-string entry is reported before the count. An entry of
  // 1024 bytes passes; 1025 bytes fails.
  const struct {
    std::string members;
    std::string outcome;  // entries joined by '|', or the refusal
  } cases[] = {
      {"", ""},
      {R"("stop": null)", ""},
      {R"("stop": "END")", "END"},
      {R"("stop": [])", ""},
      {R"("stop": ["b", "a", "b"])", "b|a"},
      {R"("stop": ["a", "a", "a", "a", "a"])", "stop supports at most 4 sequences"},
      {R"("stop": ["a", 1])", "stop array entries must be strings"},
      {R"("stop": ["a", 1, "b", "c", "d", "e"])", "stop array entries must be strings"},
      {R"("stop": true)", "stop must be a string or an array of strings"},
      {R"("stop": {"a": 1})", "stop must be a string or an array of strings"},
      {R"("stop": "")", "stop sequences must not be empty"},
      {R"("stop": ["a", ""])", "stop sequences must not be empty"},
      // Emptiness is tested over every entry before length.
      {R"("stop": [")" + long_entry + R"(", ""])", "stop sequences must not be empty"},
      {R"("stop": [")" + long_entry + R"("])", "stop sequences must not exceed 1024 bytes"},
      {R"("stop": [")" + max_entry + R"("])", max_entry},
  };
  for (const auto& c : cases) {
    const auto stop = validate_stop(with(c.members));
    std::string outcome;
    if (stop) {
      // Entries are joined with '|' so the whole list compares as one string.
      for (size_t i = 0; i < stop->size(); ++i) outcome += (i ? "|" : "") + (*stop)[i];
    } else {
      outcome = stop.error().message();
    }
    EXPECT_EQ(outcome, c.outcome) << c.members.substr(0, 80);
  }
}

}  // namespace
}  // namespace parvelin::serve
