#include "model/qwen35moe_tool_parser.h"

#include <gtest/gtest.h>

#include "parser_test_util.h"
#include "test_json.h"

namespace parvelin::model {
namespace {

using testing::AssemblyCase;
using testing::content;
using testing::expect_assembly;
using testing::json;
using testing::reasoning;
using testing::run;

TEST(Qwen35MoeToolParser, StreamedWeatherCallGivesReasoningContentAndOneCall) {
  Qwen35MoeToolParser parser(true);
  const OutputEvents events =
      run(parser, {"Let",  " me",         "</think>",    "Hi",          " ",  "<tool_call>",
                   "\n",   "<function=",  "get_weather", ">",           "\n", "<parameter=",
                   "city", ">",           "\n",          "Paris",       "\n", "</parameter>",
                   "\n",   "</function>", "\n",          "</tool_call>"});
  EXPECT_EQ(events, (OutputEvents{reasoning("Let"), reasoning(" me"), content("Hi")}));
  ASSERT_TRUE(parser.has_tool_calls());
  EXPECT_EQ(parser.tool_calls(),
            (std::vector<ParsedToolCall>{{"get_weather", json(R"({"city":"Paris"})")}}));
  EXPECT_EQ(parser.content(), "Hi");
  EXPECT_EQ(parser.reasoning(), "Let me");
}

TEST(Qwen35MoeToolParser, ParameterValuesParseAsJsonOrStayTextWithOneNewlineStripped) {
  struct Case {
    std::string value;
    Json expected;
  };
  const Case cases[] = {
      {"\n42\n", json("42")},
      {"\n  x \n", Json("  x ")},
      {"\"q\"", Json("q")},
      {"\n\ntrue\n\n", json("true")},
      {"\n{\"k\": [1]}\n", json(R"({"k":[1]})")},
      {"\n" + std::string(100000, '[') + "\n", Json(std::string(100000, '['))},
  };
  for (const Case& c : cases) {
    Qwen35MoeToolParser parser(false);
    run(parser,
        {"<tool_call>", "<function=f>\n<parameter=p>" + c.value + "</parameter>", "</tool_call>"});
    ASSERT_EQ(parser.tool_calls().size(), 1u) << c.value.substr(0, 20);
    EXPECT_EQ(parser.tool_calls()[0].arguments, (Json{{"p", c.expected}})) << c.value.substr(0, 20);
  }
}

TEST(Qwen35MoeToolParser, CallBodyParsingTrimsNamesKeepsLaterDuplicatesAndStopsAtBrokenParameter) {
  Qwen35MoeToolParser parser(false);
  run(parser, {"<tool_call>",
               "<function= f >\n<parameter= a >1</parameter><parameter=a>2</parameter>"
               "<parameter=b>3</parameter></function><parameter=c>4</parameter>",
               "</tool_call>", "<tool_call>", "<function=g><parameter=x>1<parameter=y>2",
               "</tool_call>", "<tool_call>", "<function=>", "</tool_call>"});
  EXPECT_EQ(parser.tool_calls(),
            (std::vector<ParsedToolCall>{
                {"f", json(R"({"a":2,"b":3})")}, {"g", Json::object()}, {"", Json::object()}}));
}

TEST(Qwen35MoeToolParser, CallWithoutFunctionReturnsToContentWithHeldWhiteSpace) {
  Qwen35MoeToolParser parser(false);
  const OutputEvents events = run(parser, {"a", "\n", "<tool_call>", "oops", "</tool_call>", "b"});
  EXPECT_EQ(events,
            (OutputEvents{content("a"), content("\n<tool_call>oops</tool_call>"), content("b")}));
  EXPECT_FALSE(parser.has_tool_calls());
  EXPECT_EQ(parser.content(), "a\n<tool_call>oops</tool_call>b");
}

TEST(Qwen35MoeToolParser, TrailingWhiteSpaceIsHeldUntilFinish) {
  Qwen35MoeToolParser parser(false);
  EXPECT_EQ(run(parser, {"a  "}), (OutputEvents{content("a"), content("  ")}));
  Qwen35MoeToolParser later(false);
  EXPECT_EQ(run(later, {"a ", " ", "b"}), (OutputEvents{content("a"), content("  b")}));
}

TEST(Qwen35MoeToolParser, UnterminatedCallIsFlushedWithoutClosingMarker) {
  Qwen35MoeToolParser parser(false);
  EXPECT_EQ(run(parser, {"x ", "<tool_call>", "<function=f>"}),
            (OutputEvents{content("x"), content(" <tool_call><function=f>")}));
}

TEST(Qwen35MoeToolParser, OpenCallCutShortByAThinkMarkerIsGivenBackWithItsHeldWhiteSpace) {
  const AssemblyCase cases[] = {
      {"<think> inside an open call",
       false,
       {"a", " ", "<tool_call>", "<function=f>", "\n", "<think>", "r", "</think>", "b"},
       {content("a"), content(" <tool_call><function=f>\n"), reasoning("r"), content("b")},
       {}},
      {"</think> inside an open call in a thinking response",
       true,
       {"r", "</think>", "a\n", "<tool_call>", "x", "</think>", "b"},
       {reasoning("r"), content("a"), content("\n<tool_call>x"), content("b")},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Qwen35MoeToolParser parser(c.thinking);
    expect_assembly(parser, c);
    EXPECT_FALSE(parser.has_tool_calls());
  }
}

TEST(Qwen35MoeToolParser, MarkersCountOnlyAsWholePiecesAndInTheirModes) {
  Qwen35MoeToolParser parser(true);
  const OutputEvents events =
      run(parser, {"<tool_call>", "</thi", "nk>", "</think>", "</tool_call>", "a<think>b"});
  EXPECT_EQ(events, (OutputEvents{reasoning("<tool_call>"), reasoning("</thi"), reasoning("nk>"),
                                  content("</tool_call>"), content("a<think>b")}));
  EXPECT_FALSE(parser.has_tool_calls());
}

TEST(Qwen35MoeToolParser, ReopenedCallDiscardsTheTextGatheredSoFar) {
  Qwen35MoeToolParser parser(false);
  run(parser, {"<tool_call>", "junk", "<tool_call>", "<function=f>", "</tool_call>"});
  EXPECT_EQ(parser.tool_calls(), (std::vector<ParsedToolCall>{{"f", Json::object()}}));
  EXPECT_EQ(parser.content(), "");
}

}  // namespace
}  // namespace parvelin::model
