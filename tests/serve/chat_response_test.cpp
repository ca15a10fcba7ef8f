#include "serve/api/chat_response.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <set>

#include "serve/api/json_writer.h"
#include "serve/api/response_logprobs.h"
#include "serve/api/response_tool_calls.h"

namespace parvelin::serve {
namespace {

using model::Json;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;

ChatCompletionChunk chunk_with(ChunkChoice choice) {
  return {"chatcmpl-1", 1700000000, "served", {std::move(choice)}, std::nullopt};
}

TEST(CompletionJson, WritesMembersInDeclaredOrderWithNullContentAndOmittedOptionals) {
  ChatCompletion completion{"chatcmpl-abc", 1700000000, "served", {}, make_usage(12, 3)};
  Choice choice;
  choice.message.tool_calls =
      std::vector<ToolCall>{{"call_1", "function", {"get", R"({"a":"x"})"}}};
  choice.finish_reason = "tool_calls";
  completion.choices.push_back(choice);
  EXPECT_EQ(to_json(completion),
            R"({"id":"chatcmpl-abc","object":"chat.completion","created":1700000000,)"
            R"("model":"served","choices":[{"index":0,"message":{"role":"assistant",)"
            R"("content":null,"tool_calls":[{"id":"call_1","type":"function","function":)"
            R"({"name":"get","arguments":"{\"a\":\"x\"}"}}]},"finish_reason":"tool_calls"}],)"
            R"("usage":{"prompt_tokens":12,"completion_tokens":3,"total_tokens":15}})");
}

TEST(CompletionJson, WritesReasoningAndLogprobsOnlyWhenPresent) {
  Choice choice;
  choice.message.content = "";
  choice.finish_reason = "length";
  ChatCompletion completion{"chatcmpl-abc", 0, "m", {choice}, make_usage(0, 0)};
  EXPECT_EQ(to_json(completion),
            R"({"id":"chatcmpl-abc","object":"chat.completion","created":0,"model":"m",)"
            R"("choices":[{"index":0,"message":{"role":"assistant","content":""},)"
            R"("finish_reason":"length"}],)"
            R"("usage":{"prompt_tokens":0,"completion_tokens":0,"total_tokens":0}})");

  choice.message.content = "Hi";
  choice.message.reasoning_content = "think";
  choice.logprobs =
      ChoiceLogprobs{{{"Hi", -0.5, "Hi", {{"Hi", -0.5, "Hi"}, {"Yo", -HUGE_VAL, "Yo"}}}}};
  completion.choices = {choice};
  const std::string text = to_json(completion);
  EXPECT_NE(
      text.find(R"("message":{"role":"assistant","content":"Hi","reasoning_content":"think"},)"
                R"("logprobs":{"content":[{"token":"Hi","logprob":-0.5,"bytes":[72,105],)"
                R"("top_logprobs":[{"token":"Hi","logprob":-0.5,"bytes":[72,105]},)"
                R"({"token":"Yo","logprob":null,"bytes":[89,111]}]}]},"finish_reason":"length"})"),
      std::string::npos)
      << text;
}

TEST(ChunkJson, RoleFinishAndUsageChunks) {
  ChunkChoice role;
  role.delta.role = "assistant";
  EXPECT_EQ(to_json(chunk_with(role)),
            R"({"id":"chatcmpl-1","object":"chat.completion.chunk","created":1700000000,)"
            R"("model":"served","choices":[{"index":0,"delta":{"role":"assistant"}}]})");

  ChunkChoice finish;
  finish.finish_reason = "stop";
  EXPECT_EQ(to_json(chunk_with(finish)),
            R"({"id":"chatcmpl-1","object":"chat.completion.chunk","created":1700000000,)"
            R"("model":"served","choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})");

  ChatCompletionChunk usage{"chatcmpl-1", 1700000000, "served", {}, make_usage(5, 7)};
  EXPECT_EQ(to_json(usage),
            R"({"id":"chatcmpl-1","object":"chat.completion.chunk","created":1700000000,)"
            R"("model":"served","choices":[],)"
            R"("usage":{"prompt_tokens":5,"completion_tokens":7,"total_tokens":12}})");
}

TEST(ChunkJson, PieceAndToolCallDeltas) {
  ChunkChoice piece;
  piece.delta.reasoning_content = "why";
  piece.logprobs = ChoiceLogprobs{{{"why", -1.0, "why", {}}}};
  EXPECT_EQ(to_json(chunk_with(piece)),
            R"({"id":"chatcmpl-1","object":"chat.completion.chunk","created":1700000000,)"
            R"("model":"served","choices":[{"index":0,"delta":{"reasoning_content":"why"},)"
            R"("logprobs":{"content":[{"token":"why","logprob":-1.0,"bytes":[119,104,121],)"
            R"("top_logprobs":[]}]}}]})");

  ChunkChoice calls;
  calls.delta.tool_calls = number_tool_calls(
      {{"call_a", "function", {"f", "{}"}}, {"call_b", "function", {"g", R"({"x":1})"}}});
  calls.finish_reason = "tool_calls";
  EXPECT_EQ(
      to_json(chunk_with(calls)),
      R"({"id":"chatcmpl-1","object":"chat.completion.chunk","created":1700000000,)"
      R"("model":"served","choices":[{"index":0,"delta":{"tool_calls":[)"
      R"({"index":0,"id":"call_a","type":"function","function":{"name":"f","arguments":"{}"}},)"
      R"({"index":1,"id":"call_b","type":"function","function":{"name":"g",)"
      R"("arguments":"{\"x\":1}"}}]},"finish_reason":"tool_calls"}]})");

  ChunkChoice sparse;
  sparse.delta.tool_calls = std::vector<ChunkToolCall>{{3, std::nullopt, std::nullopt, {}}};
  EXPECT_THAT(to_json(chunk_with(sparse)),
              ::testing::HasSubstr(R"("delta":{"tool_calls":[{"index":3}]})"));
}

TEST(JsonWriting, StringsEscapeOnlyQuotesBackslashesAndControls) {
  JsonWriter out;
  out.string("q\" b\\ \b\f\n\r\t \x01\x1f\x7f \xC3\xA9 \xE2\x80\xA8 /");
  EXPECT_EQ(out.text(),
            "\"q\\\" b\\\\ \\b\\f\\n\\r\\t \\u0001\\u001f\x7f \xC3\xA9 \xE2\x80\xA8 /\"");
  JsonWriter nul;
  nul.string(std::string_view("a\0b", 3));
  EXPECT_EQ(nul.text(), "\"a\\u0000b\"");
}

TEST(JsonWriting, FloatsAreShortestRoundTripAndNonFiniteIsNull) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {-2.0, "-2.0"},
      {-0.5, "-0.5"},
      {0.1, "0.1"},
      {-1.0 / 3.0, "-0.3333333333333333"},
      {123456789.0, "123456789.0"},
      {-HUGE_VAL, "null"},
      {HUGE_VAL, "null"},
      {std::nan(""), "null"},
  };
  for (const auto& c : cases) {
    std::string out;
    append_json_f64(out, c.value);
    EXPECT_EQ(out, c.text) << c.value;
  }
  // Extremes stay valid JSON numbers that read back exactly.
  for (const double value : {1e-7, -5e-324, 1.7976931348623157e308, 1e22, -2.5e-10}) {
    std::string out;
    append_json_f64(out, value);
    EXPECT_THAT(out, MatchesRegex(R"(-?[0-9]+(\.[0-9]+)?(e[-+]?[0-9]+)?)")) << out;
    EXPECT_EQ(std::strtod(out.c_str(), nullptr), value) << out;
  }
}

TEST(ToolCalls, ArgumentsSortedCompactAndEveryCallGetsItsOwnId) {
  const std::vector<model::ParsedToolCall> parsed = {
      {"first", Json::parse(R"({"b":1,"a":"x","c":{"z":[1.5,null],"y":true}})")},
      {"second", Json::object()},
  };
  const auto calls = collect_tool_calls(parsed);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].function.name, "first");
  EXPECT_EQ(calls[0].function.arguments, R"({"a":"x","b":1,"c":{"y":true,"z":[1.5,null]}})");
  EXPECT_EQ(calls[1].function.arguments, "{}");
  for (const auto& call : calls) {
    EXPECT_THAT(call.id, MatchesRegex("call_[0-9a-f]{32}"));
    EXPECT_EQ(call.type, "function");
  }
  EXPECT_NE(calls[0].id, calls[1].id);

  const auto numbered = number_tool_calls(calls);
  ASSERT_EQ(numbered.size(), 2u);
  for (uint32_t i = 0; i < 2; ++i) {
    EXPECT_EQ(numbered[i].index, i);
    EXPECT_EQ(numbered[i].id, calls[i].id);
    EXPECT_EQ(numbered[i].type, "function");
    ASSERT_TRUE(numbered[i].function);
    EXPECT_EQ(numbered[i].function->name, calls[i].function.name);
    EXPECT_EQ(numbered[i].function->arguments, calls[i].function.arguments);
  }
}

std::vector<TokenLogprob> records(std::initializer_list<const char*> texts) {
  std::vector<TokenLogprob> out;
  double logprob = -1.0;
  for (const char* text : texts) out.push_back({text, logprob--, text, {}});
  return out;
}

std::vector<std::string> texts(const std::vector<TokenLogprob>& list) {
  std::vector<std::string> out;
  for (const auto& record : list) out.push_back(record.token);
  return out;
}

TEST(LogprobAttribution, TakesTheFirstExactRunAndDiscardsWhatPrecedesIt) {
  const struct {
    std::vector<TokenLogprob> pending;
    std::string piece;
    std::vector<std::string> taken;
    std::vector<std::string> left;
  } cases[] = {
      {records({"Hel", "lo", " wor"}), "Hello", {"Hel", "lo"}, {" wor"}},
      {records({"Hel", "lo", " wor"}), "Hell", {}, {"Hel", "lo", " wor"}},
      {records({"Hel", "lo", " wor"}), "xyz", {}, {"Hel", "lo", " wor"}},
      {records({"Hel", "lo", " wor"}), "", {}, {"Hel", "lo", " wor"}},
      {records({}), "Hello", {}, {}},
      {records({"<tool>", "a", "b", "c"}), "bc", {"b", "c"}, {}},
      {records({"a", "b", "a", "b"}), "ab", {"a", "b"}, {"a", "b"}},
      {records({"", "ab", ""}), "ab", {"", "ab"}, {""}},
      {records({"abc"}), "ab", {"abc"}, {}},
      {records({"</think>", "<"}), "<", {"<"}, {}},
  };
  for (auto c : cases) {
    PendingLogprobs pending{c.pending, ""};
    const auto taken = attribute_logprobs(pending, c.piece);
    EXPECT_EQ(texts(taken), c.taken) << c.piece;
    EXPECT_EQ(texts(pending.records), c.left) << c.piece;
  }
}

// Records as the sampler gives them for byte tokens: raw bytes, text made valid UTF-8.
std::vector<TokenLogprob> byte_records(const std::vector<std::string_view>& tokens) {
  std::vector<TokenLogprob> out;
  for (std::string_view bytes : tokens) {
    out.push_back(token_logprob(LogprobEntry{std::string(bytes), std::string(bytes), -1.0, {}}));
  }
  return out;
}

std::vector<std::string> bytes_of(const std::vector<TokenLogprob>& list) {
  std::vector<std::string> out;
  for (const auto& record : list) out.push_back(record.bytes);
  return out;
}

TEST(LogprobAttribution, TokensThatSplitACharacterKeepTheirRecords) {
  const struct {
    const char* name;
    std::vector<TokenLogprob> pending;
    std::string piece;
    std::vector<std::string> taken;
    std::vector<std::string> left;
  } cases[] = {
      {"two halves", byte_records({"\xC3", "\xA9"}), "\xC3\xA9", {"\xC3", "\xA9"}, {}},
      {"text then a character in three tokens",
       byte_records({"a", "\xE4", "\xB8", "\xAD b"}),
       "a\xE4\xB8\xAD b",
       {"a", "\xE4", "\xB8", "\xAD b"},
       {}},
      {"a marker before is dropped",
       byte_records({"</think>", "\xF0\x9F", "\x98\x80"}),
       "\xF0\x9F\x98\x80",
       {"\xF0\x9F", "\x98\x80"},
       {}},
      {"the cut character waits for its rest", byte_records({"a", "\xE4"}), "a", {"a"}, {"\xE4"}},
      {"an ill-formed byte reads as U+FFFD",
       byte_records({"\xFF", "x"}),
       "\xEF\xBF\xBDx",
       {"\xFF", "x"},
       {}},
      {"a cut character flushed at the end",
       byte_records({"\xE4\xB8"}),
       "\xEF\xBF\xBD",
       {"\xE4\xB8"},
       {}},
      {"a cut character flushed at the end in two tokens",
       byte_records({"\xE4", "\xB8"}),
       "\xEF\xBF\xBD",
       {"\xE4", "\xB8"},
       {}},
      {"a cut character given up before text",
       byte_records({"\xE4", "z"}),
       "\xEF\xBF\xBD",
       {"\xE4"},
       {"z"}},
      {"a character is not its first half",
       byte_records({"\xC3", "\xA9"}),
       "\xC3\xA9x",
       {},
       {"\xC3", "\xA9"}},
  };
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    PendingLogprobs pending{c.pending, ""};
    const auto taken = attribute_logprobs(pending, c.piece);
    EXPECT_EQ(bytes_of(taken), c.taken);
    EXPECT_EQ(bytes_of(pending.records), c.left);
  }
}

// Tokens arrive and pieces come out as the output assembler shows them; each piece takes the
// records it reaches, including one it ends inside, and the rest of that record's bytes go with
// the pieces that show them.
TEST(LogprobAttribution, APieceThatEndsInsideATokenTakesItsRecordOnce) {
  struct Step {
    std::vector<std::string_view> tokens;  // generated before the piece
    std::string piece;
    std::vector<std::string> taken;
  };
  const struct {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"text with the lead byte of a character",
       {{{"a"}, "a", {"a"}},
        {{" \xE4"}, " ", {" \xE4"}},
        {{"\xB8"}, "", {}},
        {{"\xAD"}, "\xE4\xB8\xAD", {"\xB8", "\xAD"}}}},
      {"the lead byte given up before text",
       {{{"a\xE4"}, "a", {"a\xE4"}}, {{"z"}, "\xEF\xBF\xBD", {}}, {{}, "z", {"z"}}}},
      {"white space held back and shown with the next token",
       {{{"</think>", "ok.\n\n"}, "ok.", {"ok.\n\n"}}, {{" b"}, "\n\n b", {" b"}}}},
      {"white space held back and flushed at the end",
       {{{"ok.\n\n"}, "ok.", {"ok.\n\n"}}, {{}, "\n\n", {}}}},
      {"white space held back and dropped before a tool call",
       {{{"ok.\n\n"}, "ok.", {"ok.\n\n"}},
        {{"<tool_call>", "{}", "</tool_call>", "b"}, "b", {"b"}}}},
      {"a marker is not text that stops early",
       {{{"</think>", "<\xE4"}, "<", {"<\xE4"}}, {{"\xB8\xAD"}, "\xE4\xB8\xAD", {"\xB8\xAD"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PendingLogprobs pending;
    for (const Step& step : c.steps) {
      SCOPED_TRACE(step.piece);
      for (const auto& record : byte_records(step.tokens)) pending.records.push_back(record);
      EXPECT_EQ(bytes_of(attribute_logprobs(pending, step.piece)), step.taken);
    }
    EXPECT_TRUE(pending.records.empty());
    EXPECT_EQ(pending.unshown, "");
  }
}

TEST(LogprobAttribution, MovesTheRecordsWithTheirValues) {
  PendingLogprobs pending{records({"x", "He", "y"}), ""};
  const auto taken = attribute_logprobs(pending, "Hey");
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken[0].logprob, -2.0);
  EXPECT_EQ(taken[1].logprob, -3.0);
  EXPECT_TRUE(pending.records.empty());
}

TEST(TokenLogprobText, RawBytesKeptAndTextMadeValidUtf8) {
  LogprobEntry entry{"\xE4\xBD",
                     "\xE4\xBD",
                     -0.25,
                     {{"a\xFF", "a\xFF", -1.0}, {"\xE4\xBD\xA0", "\xE4\xBD\xA0", -2.0}}};
  const TokenLogprob record = token_logprob(entry);
  EXPECT_EQ(record.token, "\xEF\xBF\xBD");
  EXPECT_EQ(record.bytes, "\xE4\xBD");
  EXPECT_EQ(record.logprob, -0.25);
  ASSERT_EQ(record.top_logprobs.size(), 2u);
  EXPECT_EQ(record.top_logprobs[0].token, "a\xEF\xBF\xBD");
  EXPECT_EQ(record.top_logprobs[0].bytes, "a\xFF");
  EXPECT_EQ(record.top_logprobs[1].token, "\xE4\xBD\xA0");
  EXPECT_EQ(record.top_logprobs[1].logprob, -2.0);
}

TEST(ResponseValues, FinishReasonUsageAndClock) {
  EXPECT_EQ(finish_reason_text(FinishReason::Eos, false), "stop");
  EXPECT_EQ(finish_reason_text(FinishReason::Length, false), "length");
  EXPECT_EQ(finish_reason_text(FinishReason::Eos, true), "tool_calls");
  EXPECT_EQ(finish_reason_text(FinishReason::Length, true), "tool_calls");

  const auto usage = make_usage(std::numeric_limits<uint32_t>::max(), 2);
  EXPECT_EQ(usage.total_tokens, std::numeric_limits<uint32_t>::max());

  EXPECT_GT(unix_seconds_now(), 1'600'000'000u);
}

}  // namespace
}  // namespace parvelin::serve
