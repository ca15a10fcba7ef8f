#include "model/glm52_tool_parser.h"

#include <gtest/gtest.h>

#include "parser_test_util.h"
#include "test_json.h"

namespace parvelin::model {
namespace {

using testing::content;
using testing::json;
using testing::reasoning;
using testing::run;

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

TEST(Glm52ToolParser, CallWithBlankNameReturnsToContentWithItsMarkers) {
  Glm52ToolParser parser(false);
  const OutputEvents events = run(
      parser, {"<tool_call>", " \n<arg_key>a</arg_key><arg_value>1</arg_value>", "</tool_call>"});
  EXPECT_EQ(events,
            (OutputEvents{content(
                "<tool_call> \n<arg_key>a</arg_key><arg_value>1</arg_value></tool_call>")}));
  EXPECT_FALSE(parser.has_tool_calls());
}

TEST(Glm52ToolParser, CallOpensInsideReasoningAndNothingIsHeldBack) {
  Glm52ToolParser parser(true);
  const OutputEvents events =
      run(parser, {"think ", "<tool_call>", "f", "</tool_call>", "after ", "</thi", "nk>"});
  EXPECT_EQ(events, (OutputEvents{reasoning("think "), content("after "), content("</thi"),
                                  content("nk>")}));
  EXPECT_EQ(parser.tool_calls(), (std::vector<ParsedToolCall>{{"f", Json::object()}}));
}

TEST(Glm52ToolParser, FinishReturnsAnOpenCallAsContent) {
  Glm52ToolParser parser(false);
  EXPECT_EQ(run(parser, {"<tool_call>", "f<arg_key>a"}),
            (OutputEvents{content("<tool_call>f<arg_key>a")}));
  Glm52ToolParser idle(true);
  testing::feed_all(idle, {"r"});
  EXPECT_TRUE(idle.finish().empty());
}

}  // namespace
}  // namespace parvelin::model
