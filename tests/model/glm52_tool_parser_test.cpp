/*
 * Checks the GLM-5.2 streaming tool parser. The parser lifts each <tool_call> span out of the
 * streamed text into a call, whose name is the text before the first <arg_key> and whose arguments
 * are the key/value pairs after it. Values are parsed as JSON, falling back to text. The cases
 * cover invalid and cut-short calls going back to content, think markers that interrupt an open
 * call, and a second opener that restarts the call.
 */
#include "model/glm52_tool_parser.h"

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

// The whole output is one call, so no events are sent. "3" parses as a number and "rust" stays
// text.
TEST(Glm52ToolParser, SearchCallParsesKeysAndJsonValuesWithoutEvents) {
  Glm52ToolParser parser(false);
  const OutputEvents events =
      run(parser, {"<tool_call>",
                   "search<arg_key>q</arg_key><arg_value>rust</arg_value><arg_key>n</arg_key>"
                   "<arg_value>3</arg_value>",
                   "</tool_call>"});
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(parser.tool_calls(),
            (std::vector<ParsedToolCall>{{"search", json(R"({"n":3,"q":"rust"})")}}));
}

// The name and keys are trimmed. " not json " would fall back to trimmed text, but the later "k"
// pair replaces it with [1,2]. The 100000-bracket value is kept as text. The final pair, which has
// no </arg_value>, is dropped.
TEST(Glm52ToolParser, ArgumentsTrimKeysAndFallBackToTrimmedTextAndStopWhenCutShort) {
  Glm52ToolParser parser(false);
  run(parser, {"<tool_call>",
               " f \n<arg_key> k </arg_key><arg_value> not json </arg_value>"
               "<arg_key>deep</arg_key><arg_value>" +
                   std::string(100000, '[') +
                   "</arg_value>"
                   "<arg_key>k</arg_key><arg_value> [1, 2] </arg_value>"
                   "<arg_key>lost</arg_key><arg_value>1",
               "</tool_call>"});
  EXPECT_EQ(parser.tool_calls(),
            (std::vector<ParsedToolCall>{
                {"f", Json{{"deep", std::string(100000, '[')}, {"k", json("[1,2]")}}}}));
}

// A name that is blank after trimming turns the whole call, markers included, back into one
// content event, and no call is recorded.
TEST(Glm52ToolParser, CallWithBlankNameReturnsToContentWithItsMarkers) {
  Glm52ToolParser parser(false);
  const OutputEvents events = run(
      parser, {"<tool_call>", " \n<arg_key>a</arg_key><arg_value>1</arg_value>", "</tool_call>"});
  EXPECT_EQ(events,
            (OutputEvents{content(
                "<tool_call> \n<arg_key>a</arg_key><arg_value>1</arg_value></tool_call>")}));
  EXPECT_FALSE(parser.has_tool_calls());
}

// A call opened during reasoning is still parsed, and the text after it counts as content. "</thi"
// goes out at once rather than being held, so a marker split across pieces is not recognised.
TEST(Glm52ToolParser, CallOpensInsideReasoningAndNothingIsHeldBack) {
  Glm52ToolParser parser(true);
  const OutputEvents events =
      run(parser, {"think ", "<tool_call>", "f", "</tool_call>", "after ", "</thi", "nk>"});
  EXPECT_EQ(events, (OutputEvents{reasoning("think "), content("after "), content("</thi"),
                                  content("nk>")}));
  EXPECT_EQ(parser.tool_calls(), (std::vector<ParsedToolCall>{{"f", Json::object()}}));
}

// A think marker inside an open call gives the call's text back as content before the marker takes
// effect. A marker split over two pieces becomes text of the call. An unterminated call comes back
// as content at the end. A second <tool_call> throws away the first call's text without sending
// it.
TEST(Glm52ToolParser, OpenCallCutShortByAThinkMarkerOrTheEndIsGivenBackButARestartDropsIt) {
  const AssemblyCase cases[] = {
      {"<think> inside an open call, then a call that closes",
       false,
       {"a", "<tool_call>", "f<arg_key>", "x", "<think>", "r", "</think>", "b", "<tool_call>", "g",
        "</tool_call>"},
       {content("a"), content("<tool_call>f<arg_key>x"), reasoning("r"), content("b")},
       {{"g", Json::object()}}},
      {"</think> inside a call opened in reasoning",
       true,
       {"r", "<tool_call>", "f", "</think>", "b"},
       {reasoning("r"), content("<tool_call>f"), content("b")},
       {}},
      {"think marker right after the call opens",
       false,
       {"<tool_call>", "<think>", "r"},
       {content("<tool_call>"), reasoning("r")},
       {}},
      {"unterminated call at the end",
       false,
       {"<tool_call>", "f<arg_key>a"},
       {content("<tool_call>f<arg_key>a")},
       {}},
      {"think marker split over two pieces is text of the call",
       false,
       {"<tool_call>", "f", "</thi", "nk>"},
       {content("<tool_call>f</think>")},
       {}},
      {"no call open at the end", true, {"r"}, {reasoning("r")}, {}},
      {"second <tool_call> restarts the call and drops the first one's text",
       false,
       {"<tool_call>", "junk", "<tool_call>", "f", "</tool_call>"},
       {},
       {{"f", Json::object()}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Glm52ToolParser parser(c.thinking);
    expect_assembly(parser, c);
  }
}

}  // namespace
}  // namespace parvelin::model
