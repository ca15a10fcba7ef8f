/*
 * Exercises decode_chat_request, which turns a request body into either a ChatCompletionRequest or
 * a RequestDecodeError carrying a kind (kData or kSyntax) and a description that ends with " at
 * line L column C". The decoded and refused helpers wrap each call and record a non-fatal failure
 * when the outcome is the opposite of the one expected. The tests cover the object form and the
 * positional array form, null versus absent fields, and generic Json fields kept verbatim. They
 * also cover float conversion, skipped unknown keys, trailing text and the nesting limit. A
 * parameterized suite pairs each refused body with its expected kind and description prefix.
 */
#include "serve/api/chat_request.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace parvelin::serve {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The streamed message after EXPECT_TRUE is evaluated only when the check fails, so result.error()
// is read only when there is no value. On failure an empty default request is returned, so later
// field checks fail on their values instead of dereferencing an empty result.
ChatCompletionRequest decoded(std::string_view body) {
  auto result = decode_chat_request(body);
  EXPECT_TRUE(result.has_value()) << body << "\n-> " << result.error().description;
  return result ? std::move(*result) : ChatCompletionRequest{};
}

// Mirror of decoded: when the body is unexpectedly accepted, a default error is returned so the
// caller's kind and description comparisons fail rather than crash.
RequestDecodeError refused(std::string_view body) {
  auto result = decode_chat_request(body);
  EXPECT_FALSE(result.has_value()) << body;
  return result ? RequestDecodeError{} : std::move(result.error());
}

// Sets every field in one object. The seed is the largest u64, which shows the full 64-bit range
// is accepted, and top_p is the integer 1, which is read as 1.0f.
TEST(ChatRequestDecode, ReadsEveryFieldOfTheObjectForm) {
  const auto request = decoded(R"({
    "model": "m", "messages": [{"role": "user", "content": "hi"}],
    "tools": [{"type": "function"}], "tool_choice": "auto", "stream": true,
    "stream_options": {"include_usage": true}, "temperature": 0.5, "top_p": 1,
    "max_tokens": 7, "max_completion_tokens": 8, "reasoning_effort": "high",
    "logprobs": true, "top_logprobs": 3, "frequency_penalty": -1.5, "presence_penalty": 0,
    "seed": 18446744073709551615, "stop": ["x"],
    "chat_template_kwargs": {"enable_thinking": false, "reasoning_effort": "low",
      "clear_thinking": true, "drop_thinking": false, "preserve_thinking": true}})");
  EXPECT_EQ(request.model, "m");
  ASSERT_EQ(request.messages.size(), 1u);
  EXPECT_EQ(request.messages[0], Json::parse(R"({"role":"user","content":"hi"})"));
  ASSERT_TRUE(request.tools);
  EXPECT_EQ(request.tools->size(), 1u);
  EXPECT_EQ(request.tool_choice, Json("auto"));
  EXPECT_EQ(request.stream, true);
  ASSERT_TRUE(request.stream_options);
  EXPECT_TRUE(request.stream_options->include_usage);
  EXPECT_EQ(request.temperature, 0.5f);
  EXPECT_EQ(request.top_p, 1.0f);
  EXPECT_EQ(request.max_tokens, 7u);
  EXPECT_EQ(request.max_completion_tokens, 8u);
  EXPECT_EQ(request.reasoning_effort, "high");
  EXPECT_EQ(request.logprobs, true);
  EXPECT_EQ(request.top_logprobs, 3u);
  EXPECT_EQ(request.frequency_penalty, -1.5f);
  EXPECT_EQ(request.presence_penalty, 0.0f);
  EXPECT_EQ(request.seed, UINT64_MAX);
  EXPECT_EQ(request.stop, Json::parse(R"(["x"])"));
  ASSERT_TRUE(request.chat_template_kwargs);
  const auto& kwargs = *request.chat_template_kwargs;
  EXPECT_EQ(kwargs.enable_thinking, false);
  EXPECT_EQ(kwargs.reasoning_effort, "low");
  EXPECT_EQ(kwargs.clear_thinking, true);
  EXPECT_EQ(kwargs.drop_thinking, false);
  EXPECT_EQ(kwargs.preserve_thinking, true);
}

// An explicit null leaves each optional field unset, just as omitting it would. An absent model
// yields an empty string, while "model": null is refused in the refusal cases below.
TEST(ChatRequestDecode, NullAndAbsentOptionalFieldsAreNotSet) {
  const auto request = decoded(
      R"({"messages": [], "tools": null, "tool_choice": null, "stream": null,
          "stream_options": null, "temperature": null, "max_tokens": null, "seed": null,
          "reasoning_effort": null, "stop": null, "chat_template_kwargs": null})");
  EXPECT_EQ(request.model, "");
  EXPECT_TRUE(request.messages.empty());
  EXPECT_FALSE(request.tools);
  EXPECT_FALSE(request.tool_choice);
  EXPECT_FALSE(request.stream);
  EXPECT_FALSE(request.stream_options);
  EXPECT_FALSE(request.temperature);
  EXPECT_FALSE(request.max_tokens);
  EXPECT_FALSE(request.seed);
  EXPECT_FALSE(request.reasoning_effort);
  EXPECT_FALSE(request.stop);
  EXPECT_FALSE(request.chat_template_kwargs);
}

// messages, stop and tool_choice are kept as raw Json with no shape checks at decode time. A
// number, a null and nested empty arrays are all accepted as messages, and the non-string "name"
// survives unchanged.
TEST(ChatRequestDecode, KeepsGenericValuesAsSent) {
  const auto request = decoded(
      R"({"messages": [{"role": "user", "content": [{"type": "text", "text": "a"}], "name": 5},
                       7, null, [[[]]]],
          "stop": {"odd": [1, 2.5, true]}, "tool_choice": {"type": "function"}})");
  ASSERT_EQ(request.messages.size(), 4u);
  EXPECT_EQ(request.messages[0]["name"], Json(5));
  EXPECT_EQ(request.messages[1], Json(7));
  EXPECT_TRUE(request.messages[2].is_null());
  EXPECT_EQ(request.messages[3], Json::parse("[[[]]]"));
  EXPECT_EQ(request.stop, Json::parse(R"({"odd": [1, 2.5, true]})"));
  EXPECT_EQ(request.tool_choice, Json::parse(R"({"type": "function"})"));
}

TEST(ChatRequestDecode, NumberConversions) {
  // Integers are f32 too; decimals round to the nearest f32; out-of-range values become
  // infinite (refused later as not finite) instead of undefined.
  auto request = decoded(R"({"messages": [], "temperature": 1, "top_p": 0.1,
                             "frequency_penalty": 1e300, "presence_penalty": -1e39})");
  EXPECT_EQ(request.temperature, 1.0f);
  EXPECT_EQ(request.top_p, 0.1f);
  EXPECT_TRUE(std::isinf(*request.frequency_penalty) && *request.frequency_penalty > 0);
  EXPECT_TRUE(std::isinf(*request.presence_penalty) && *request.presence_penalty < 0);
  // Just above FLT_MAX but below the rounding midpoint: stays finite.
  request = decoded(R"({"messages": [], "temperature": 3.4028235e38})");
  EXPECT_EQ(request.temperature, 3.4028235e38f);
}

// The unknown key "user" appears twice and its first value is nested, yet nothing is refused. This
// differs from duplicated known fields, which are refused. A stream_options object without
// include_usage defaults it to false.
TEST(ChatRequestDecode, UnknownKeysAreSkippedAtTopLevelAndInStreamOptions) {
  const auto request = decoded(
      R"({"user": {"deep": [1, {"x": null}]}, "n": 2, "messages": [],
          "stream_options": {"other": [true], "include_usage": true}, "user": 1})");
  ASSERT_TRUE(request.stream_options);
  EXPECT_TRUE(request.stream_options->include_usage);
  EXPECT_FALSE(decoded(R"({"messages": [], "stream_options": {}})").stream_options->include_usage);
}

// Positional form: elements map to fields in declaration order, and trailing elements may be
// omitted once model and messages are given. Nested records also take array form, so [true] fills
// stream_options.include_usage and [] leaves it false. In the third body, index 5 is
// stream_options, indices 6 to 16 are nulls, and index 17 fills chat_template_kwargs, whose [true,
// "high"] sets enable_thinking and then reasoning_effort while clear_thinking stays unset.
TEST(ChatRequestDecode, ArrayFormFillsFieldsInDeclarationOrder) {
  auto request = decoded(R"(["", []])");
  EXPECT_EQ(request.model, "");
  EXPECT_TRUE(request.messages.empty());
  EXPECT_FALSE(request.stream);

  request = decoded(R"(["m", [{"role": "user"}], null, "none", true, [true], 0.25])");
  EXPECT_EQ(request.model, "m");
  EXPECT_EQ(request.messages.size(), 1u);
  EXPECT_FALSE(request.tools);
  EXPECT_EQ(request.tool_choice, Json("none"));
  EXPECT_EQ(request.stream, true);
  ASSERT_TRUE(request.stream_options);
  EXPECT_TRUE(request.stream_options->include_usage);
  EXPECT_EQ(request.temperature, 0.25f);

  request = decoded(
      R"(["", [], null, null, null, [], null, null, null, null, null, null, null, null, null,
          null, null, [true, "high"]])");
  EXPECT_FALSE(request.stream_options->include_usage);
  EXPECT_EQ(request.chat_template_kwargs->enable_thinking, true);
  EXPECT_EQ(request.chat_template_kwargs->reasoning_effort, "high");
  EXPECT_FALSE(request.chat_template_kwargs->clear_thinking);
}

// Space, CR, LF and tab may follow the value. Any other character, including a second value or a
// comma, is a kData refusal rather than a syntax error.
TEST(ChatRequestDecode, OnlyWhiteSpaceMayFollowTheValue) {
  EXPECT_EQ(decoded("{\"messages\": [], \"model\": \"m\"} \r\n\t ").model, "m");
  for (const char* body : {R"({"messages": []} trailing)", R"({"messages": []}{"messages": []})",
                           "[\"m\", []]\n,"}) {
    const RequestDecodeError error = refused(body);
    EXPECT_EQ(error.kind, RequestDecodeErrorKind::kData) << body;
    EXPECT_THAT(error.description, StartsWith("trailing characters at line ")) << body;
  }
  // Worked column: the object {"messages": []} spans columns 1 to 16, the two spaces take 17 and
  // 18, and the x sits at column 19, so the reported column is the 1-based position of the first
  // trailing character.
  EXPECT_EQ(refused(R"({"messages": []}  x)").description, "trailing characters at line 1 column 19");
}

// n and response_format are captured as raw Json only at the top level, and null leaves them
// unset.
TEST(ChatRequestDecode, KeepsTheChoiceCountAndResponseFormatForTheirChecks) {
  const auto request =
      decoded(R"({"messages": [], "n": 2, "response_format": {"type": "json_object"}})");
  EXPECT_EQ(request.n, Json(2));
  EXPECT_EQ(request.response_format, Json::parse(R"({"type": "json_object"})"));
  const auto nulls = decoded(R"({"messages": [], "n": null, "response_format": null})");
  EXPECT_FALSE(nulls.n);
  EXPECT_FALSE(nulls.response_format);
  // Inside a nested record the same keys are nothing special.
  EXPECT_FALSE(decoded(R"({"messages": [], "stream_options": {"n": 3}})").n);
}

// One refusal case. Only a prefix of the description is compared because the full text ends with a
// position that varies per body.
struct Refusal {
  const char* body;
  RequestDecodeErrorKind kind;
  const char* description_start;  // path and reader's words
};

class ChatRequestRefusal : public ::testing::TestWithParam<Refusal> {};

// Besides the kind and the prefix, every refusal must carry a position, hence the " at line "
// check.
TEST_P(ChatRequestRefusal, NamesThePathAndTheProblem) {
  const Refusal& c = GetParam();
  const RequestDecodeError error = refused(c.body);
  EXPECT_EQ(error.kind, c.kind) << error.description;
  EXPECT_THAT(error.description, StartsWith(c.description_start));
  EXPECT_THAT(error.description, HasSubstr(" at line "));
}

constexpr auto kData = RequestDecodeErrorKind::kData;
constexpr auto kSyntax = RequestDecodeErrorKind::kSyntax;

// Wrong types, bad values, missing or duplicate fields and unknown keys inside
// chat_template_kwargs are kData, whereas unknown top-level keys are skipped. Malformed text, too
// many array elements, number overflow and bad string bytes are kSyntax. With include_usage given
// twice as 1, the type error of the first value is reported before the duplicate is noticed. A
// seed one above the largest u64 is read as floating point and refused. Integer-valued floats such
// as 16.0 and 1e3 are not accepted as usize.
INSTANTIATE_TEST_SUITE_P(
    Cases, ChatRequestRefusal,
    ::testing::Values(
        Refusal{"{}", kData, "missing field `messages`"},
        Refusal{R"({"model": null, "messages": []})", kData,
                "model: invalid type: null, expected a string"},
        Refusal{R"({"messages": null})", kData,
                "messages: invalid type: null, expected a sequence"},
        Refusal{R"({"messages": 5})", kData,
                "messages: invalid type: integer `5`, expected a sequence"},
        Refusal{R"({"messages": {}})", kData, "messages: invalid type: map, expected a sequence"},
        Refusal{R"({"messages": [], "tools": "x"})", kData,
                "tools: invalid type: string \"x\", expected a sequence"},
        Refusal{R"({"messages": [], "stream": 1})", kData,
                "stream: invalid type: integer `1`, expected a boolean"},
        Refusal{R"({"messages": [], "logprobs": "true"})", kData,
                "logprobs: invalid type: string \"true\", expected a boolean"},
        Refusal{R"({"messages": [], "temperature": "hot"})", kData,
                "temperature: invalid type: string \"hot\", expected f32"},
        Refusal{R"({"messages": [], "max_tokens": 16.0})", kData,
                "max_tokens: invalid type: floating point `16.0`, expected usize"},
        Refusal{R"({"messages": [], "max_completion_tokens": 1e3})", kData,
                "max_completion_tokens: invalid type: floating point `1e3`, expected usize"},
        Refusal{R"({"messages": [], "max_tokens": -1})", kData,
                "max_tokens: invalid value: integer `-1`, expected usize"},
        Refusal{R"({"messages": [], "top_logprobs": true})", kData,
                "top_logprobs: invalid type: boolean `true`, expected usize"},
        Refusal{R"({"messages": [], "seed": 18446744073709551616})", kData,
                "seed: invalid type: floating point `18446744073709551616`, expected u64"},
        Refusal{R"({"messages": [], "seed": -5})", kData,
                "seed: invalid value: integer `-5`, expected u64"},
        Refusal{R"({"messages": [], "reasoning_effort": ["high"]})", kData,
                "reasoning_effort: invalid type: sequence, expected a string"},
        Refusal{R"({"messages": [], "stream_options": true})", kData,
                "stream_options: invalid type: boolean `true`, expected struct StreamOptions"},
        Refusal{R"({"messages": [], "stream_options": {"include_usage": null}})", kData,
                "stream_options.include_usage: invalid type: null, expected a boolean"},
        Refusal{R"({"messages": [], "stream_options": {"include_usage": 1, "include_usage": 1}})",
                kData, "stream_options.include_usage: invalid type: integer `1`"},
        Refusal{
            R"({"messages": [], "stream_options": {"include_usage": true, "include_usage": true}})",
            kData, "stream_options: duplicate field `include_usage`"},
        Refusal{R"({"messages": [], "chat_template_kwargs": "x"})", kData,
                "chat_template_kwargs: invalid type: string \"x\", expected struct "
                "ChatTemplateKwargs"},
        Refusal{R"({"messages": [], "chat_template_kwargs": {"enable_thinking": "yes"}})", kData,
                "chat_template_kwargs.enable_thinking: invalid type: string \"yes\", expected a "
                "boolean"},
        Refusal{R"({"messages": [], "chat_template_kwargs": {"thinking": true}})", kData,
                "chat_template_kwargs: unknown field `thinking`, expected one of "
                "`enable_thinking`, `reasoning_effort`, `clear_thinking`, `drop_thinking`, "
                "`preserve_thinking`"},
        Refusal{R"({"model": "a", "messages": [], "model": "b"})", kData,
                "duplicate field `model`"},
        Refusal{R"({"messages": [], "messages": []})", kData, "duplicate field `messages`"},
        Refusal{R"({"messages": [], "stop": null, "stop": "x"})", kData, "duplicate field `stop`"},
        // The first fault in reading order wins, even before a later syntax error.
        Refusal{R"({"model": 5, )", kData, "model: invalid type: integer `5`, expected a string"},
        Refusal{R"({"messages": [], "model": "m")", kSyntax, "syntax error"},
        Refusal{"5", kData, "invalid type: integer `5`, expected struct ChatCompletionRequest"},
        Refusal{R"("text")", kData,
                "invalid type: string \"text\", expected struct ChatCompletionRequest"},
        Refusal{"null", kData, "invalid type: null, expected struct ChatCompletionRequest"},
        Refusal{R"([""])", kData,
                "invalid length 1, expected struct ChatCompletionRequest with 18 elements"},
        Refusal{"[]", kData,
                "invalid length 1, expected struct ChatCompletionRequest with 18 elements"},
        Refusal{R"([null, []])", kData, "[0]: invalid type: null, expected a string"},
        Refusal{R"(["", [], null, null, null, null, null, null, null, null, null, null, null,
                    null, null, null, null, null, null])",
                kSyntax, "too many elements, expected struct ChatCompletionRequest with 18"},
        Refusal{R"({"messages": [], "stream_options": [true, false]})", kSyntax,
                "stream_options: too many elements, expected struct StreamOptions with 1"},
        Refusal{"", kSyntax, "syntax error"}, Refusal{"{\"messages\": [tru]}", kSyntax, "syntax"},
        Refusal{R"({"messages": [], "x": 1e400})", kSyntax, "number overflow"},
        Refusal{"{\"messages\": [\"\xff\"]}", kSyntax, "syntax error"},
        Refusal{"{\"messages\": [\"a\nb\"]}", kSyntax, "syntax error"}));

TEST(ChatRequestDecode, ErrorPositionIsLineAndColumnOfTheOffendingValue) {
  EXPECT_EQ(refused("{\n  \"messages\": 12\n}").description,
            "messages: invalid type: integer `12`, expected a sequence at line 2 column 16");
  EXPECT_EQ(refused("{}").description, "missing field `messages` at line 1 column 2");
  EXPECT_THAT(refused("").description, ::testing::EndsWith(" at line 1 column 0"));
}

// Builds a body exactly depth containers deep: the object and the messages array count as two, and
// depth - 2 inner arrays add the rest. For example, nested(4) gives {"messages": [[[]]]}. Depth
// must be at least 2, or the size_t subtraction wraps.
std::string nested(size_t depth) {
  return R"({"messages": [)" + std::string(depth - 2, '[') + std::string(depth - 2, ']') + "]}";
}

// The limit counts the outer object and every array beneath it. One level past the limit is a
// kSyntax refusal, not a data error.
TEST(ChatRequestDecode, NestingLimitCountsEveryContainerFromTheTop) {
  EXPECT_EQ(decoded(nested(kMaxRequestNesting)).messages.size(), 1u);
  const auto error = refused(nested(kMaxRequestNesting + 1));
  EXPECT_EQ(error.kind, kSyntax);
  EXPECT_THAT(error.description, StartsWith("recursion limit exceeded"));
  // Far deeper than any stack could recurse: refused quickly, nothing built.
  const std::string hostile = "{\"messages\":" + std::string(1'000'000, '[');
  EXPECT_THAT(refused(hostile).description, StartsWith("recursion limit exceeded"));
  // Values under an unknown key are skipped but still walked, so the same depth limit applies to
  // them.
  const std::string skipped = "{\"messages\":[],\"x\":" + std::string(200, '[');
  EXPECT_THAT(refused(skipped).description, StartsWith("recursion limit exceeded"));
}

}  // namespace
}  // namespace parvelin::serve
