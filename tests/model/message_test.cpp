#include "model/message.h"

#include <gtest/gtest.h>

#include "model/json_text.h"
#include "model/unicode_text.h"
#include "test_json.h"

namespace parvelin::model {
namespace {

using testing::json;

const std::string kImageReminder =
    "<reminder>You are unable to process this image because you don't have multi-modal input "
    "ability. Try different methods.</reminder>";

TEST(FlattenMessageContent, EachContentShapeFlattensAsDocumented) {
  struct Case {
    const char* content;  // null: absent
    std::string expected;
  };
  const Case cases[] = {
      {nullptr, ""},
      {R"("plain")", "plain"},
      {"null", ""},
      {"42", "42"},
      {"true", "true"},
      {R"({"b":1,"a":"x"})", R"({"a":"x","b":1})"},
      {R"([{"type":"text","text":"a"},"b",{"type":"image_url","image_url":{}},
          {"type":"text","text":5}])",
       "ab" + kImageReminder},
      {R"([{"type":"input_audio"}])",
       "<reminder>You are unable to process this audio because you don't have multi-modal "
       "input ability. Try different methods.</reminder>"},
      {R"([{"text":"no type"},7,null,"c"])", "c"},
  };
  for (const Case& c : cases) {
    const Json content = c.content ? json(c.content) : Json();
    EXPECT_EQ(flatten_message_content(c.content ? &content : nullptr), c.expected)
        << (c.content ? c.content : "absent");
  }
}

TEST(SplitReasoning, ThinkMarkersAndReasoningContentSplitAsDocumented) {
  struct Case {
    Json message;
    std::string reasoning, content;
  };
  const Case cases[] = {
      {testing::msg("assistant", "<think>\nA\n</think>\nB"), "\nA\n", "\nB"},
      {testing::msg("assistant", "x<think>a<think>b</think>c</think>d"), "b", "c</think>d"},
      {testing::msg("assistant", "A</think>B"), "A", "B"},
      {testing::msg("assistant", "no markers"), "", "no markers"},
      {json(R"({"content":"<think>x</think>y","reasoning_content":"R"})"), "R",
       "<think>x</think>y"},
      {json(R"({"content":"a</think>b","reasoning_content":5})"), "a", "b"},
  };
  for (const Case& c : cases) {
    const ReasoningSplit split = split_reasoning(c.message);
    EXPECT_EQ(split.reasoning, c.reasoning) << c.message.dump();
    EXPECT_EQ(split.content, c.content) << c.message.dump();
  }
}

TEST(JsonText, WritersSortKeysAndEscapeOnlyWhatJsonNeeds) {
  const Json value = json(R"({"z":[1,2.5,null,true],"a":{"k":"q\"\\\b\t\n\f\r\u0001\u007f é"}})");
  EXPECT_EQ(
      compact_json(value),
      "{\"a\":{\"k\":\"q\\\"\\\\\\b\\t\\n\\f\\r\\u0001\x7f \xC3\xA9\"},\"z\":[1,2.5,null,true]}");
  EXPECT_EQ(spaced_json(value),
            "{\"a\": {\"k\": \"q\\\"\\\\\\b\\t\\n\\f\\r\\u0001\x7f \xC3\xA9\"}, "
            "\"z\": [1, 2.5, null, true]}");
  EXPECT_EQ(compact_json(json(R"({"é":1,"z":2,"Z":3,"a b":4})")),
            "{\"Z\":3,\"a b\":4,\"z\":2,\"\xC3\xA9\":1}");
  EXPECT_EQ(spaced_json(Json::object()), "{}");
  EXPECT_EQ(spaced_json(Json::array()), "[]");
}

TEST(JsonText, WritingBytesThatAreNotUtf8NeverFailsAndGivesUtf8) {
  EXPECT_EQ(compact_json(Json(std::string("a\xff"))), "\"a\xEF\xBF\xBD\"");
  EXPECT_EQ(compact_json(OrderedJson{{"z", "\xC3"}, {"a", 1}}), "{\"z\":\"\xEF\xBF\xBD\",\"a\":1}");
}

TEST(JsonText, ParsingStopsAtTheNestingLimitWithoutBuildingTheDocument) {
  const auto nested = [](size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
  };
  EXPECT_TRUE(parse_json_document(nested(127)));
  EXPECT_FALSE(parse_json_document(nested(128)));
  EXPECT_FALSE(parse_json_document("{\"a\":" + nested(127) + "}"));
  EXPECT_FALSE(parse_json_document(std::string(100000, '[')));
  // Brackets inside texts do not count.
  EXPECT_TRUE(parse_json_document("\"" + std::string(1000, '[') + "\""));
}

TEST(JsonText, ParsingAcceptsExactlyOneDocument) {
  EXPECT_EQ(*parse_json_document(" {\"a\": 1} "), json(R"({"a":1})"));
  for (const char* bad : {"", "1 2", "{", "nope", "{\"a\":1}x", "[1,]"}) {
    EXPECT_FALSE(parse_json_document(bad)) << bad;
  }
}

TEST(UnicodeText, TrimRemovesEveryWhiteSpaceCharacterAndNothingElse) {
  // U+0085, U+00A0, U+1680, U+2000, U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
  const std::string unicode_space =
      "\xC2\x85\xC2\xA0\xE1\x9A\x80\xE2\x80\x80\xE2\x80\x8A\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAF"
      "\xE2\x81\x9F\xE3\x80\x80";
  EXPECT_EQ(trim(" \t\n\v\f\r" + unicode_space + "x y" + unicode_space + "\n"), "x y");
  // U+200B (zero width space) and U+FEFF are not white space.
  EXPECT_EQ(trim("\xE2\x80\x8Bx\xEF\xBB\xBF"), "\xE2\x80\x8Bx\xEF\xBB\xBF");
  EXPECT_EQ(trim(" \xff "), "\xff");
  EXPECT_EQ(trim("   "), "");
}

}  // namespace
}  // namespace parvelin::model
