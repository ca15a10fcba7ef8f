/*
 * Checks the DeepSeek-4 streaming tool parser. The parser turns pieces of model output into
 * content and reasoning events and lifts DSML tool-call blocks out of the text into parsed calls.
 * The helpers rebuild block text from the marker constants in the same shape the template renders.
 * run, which the flush tests show also calls finish, and feed_all drive the parser piece by piece.
 * The cases cover holding back a possible opener that is split across pieces, converting parameter
 * values by their string flag, invocation order, cut-short input, and what think markers do to
 * held text.
 */
#include "model/deepseek4_tool_parser.h"

#include <gtest/gtest.h>

#include "model/deepseek4_markers.h"
#include "parser_test_util.h"
#include "test_json.h"

namespace parvelin::model {
namespace {

using namespace deepseek4;
using testing::AssemblyCase;
using testing::content;
using testing::expect_assembly;
using testing::feed_all;
using testing::json;
using testing::reasoning;
using testing::run;

// The markers are string_views, so each is copied into a std::string before it is joined with +.
std::string s(std::string_view v) { return std::string(v); }

// The flag is taken as text, so tests write "true" or "false" exactly as the model would emit it.
std::string parameter(const std::string& key, const std::string& flag, const std::string& value) {
  return s(kParameterOpen) + key + "\" string=\"" + flag + "\">" + value + s(kParameterClose);
}

// Each invoke ends with a newline after its closer. Callers supply the separators between
// parameters themselves.
std::string invoke(const std::string& name, const std::string& parameters) {
  return s(kInvokeOpen) + name + "\">\n" + parameters + s(kInvokeClose) + "\n";
}

// A newline follows the opener, but none comes before the closer, since the last invoke already
// ends with one.
std::string block(const std::string& invocations) {
  return s(kBlockOpen) + "\n" + invocations + s(kBlockClose);
}

// The opener arrives in three pieces, one of which holds a single multi-byte character. Each piece
// is held until the opener is complete. The " " before the block is also held, then dropped once
// the block opens, so it appears neither in the events nor in content().
TEST(DeepSeek4ToolParser, OpenerSplitAcrossPiecesIsHeldThenParsed) {
  DeepSeek4ToolParser parser(false);
  const std::string rest =
      "\n" + invoke("get_weather", parameter("city", "true", "Paris") + "\n") + s(kBlockClose);
  const OutputEvents fed = feed_all(parser, {"Sure", " ", "<",
                                             "\xEF\xBD\x9C"
                                             "DSML\xEF\xBD\x9C",
                                             "tool_calls>", rest});
  EXPECT_EQ(fed, (OutputEvents{content("Sure")}));
  EXPECT_EQ(parser.tool_calls(),
            (std::vector<ParsedToolCall>{{"get_weather", json(R"({"city":"Paris"})")}}));
  // After the block closes, the parser returns to plain content.
  EXPECT_EQ(parser.feed("done"), (OutputEvents{content("done")}));
  EXPECT_TRUE(parser.finish().empty());
  EXPECT_EQ(parser.content(), "Suredone");
}

// deepseek4_hold_back counts the trailing bytes that could still grow into the block opener:
// trailing whitespace plus a prefix of the opener that ends on a character boundary. For example,
// "a \n<" followed by three bytes holds 1+1+1+3 = 6. The full opener minus its ">" holds
// 1+3+4+3+10 = 21. A cut inside a character holds nothing, not even the "<", and "<x" holds
// nothing because it is not a prefix.
TEST(DeepSeek4ToolParser, HoldBackCoversTagPrefixesOnCharacterBoundariesAndWhiteSpace) {
  struct Case {
    std::string pending;
    size_t held;
  };
  const Case cases[] = {
      {"a", 0},
      {"a ", 1},
      {"a <", 2},
      {"a \n<\xEF\xBD\x9C", 6},
      {"a<\xEF\xBD", 0},  // cut inside a character of the opener: not a prefix
      {"a<\xEF\xBD\x9C"
       "DSML\xEF\xBD\x9Ctool_calls",
       21},
      {"<x", 0},
      {"<", 1},
  };
  for (const Case& c : cases) EXPECT_EQ(deepseek4_hold_back(c.pending), c.held) << c.pending;
}

// At finish the held " <" goes out as its own content event, after the "a" that was sent at once.
TEST(DeepSeek4ToolParser, HeldTailIsFlushedByFinish) {
  DeepSeek4ToolParser parser(false);
  EXPECT_EQ(run(parser, {"a <"}), (OutputEvents{content("a"), content(" <")}));
}

// A "true" value is kept verbatim, including newlines and spaces. A "false" value is parsed as
// JSON, with surrounding spaces allowed, so " 7 " becomes 7. A "false" value that does not parse
// is kept as raw text with its spaces, and the 100000-bracket value ends up as text as well.
TEST(DeepSeek4ToolParser, ParameterValuesByStringFlag) {
  DeepSeek4ToolParser parser(false);
  run(parser,
      {block(invoke("f", parameter("s", "true", "\n 7 \n") + parameter("n", "false", " 7 ") +
                             parameter("t", "false", " not json ") +
                             parameter("o", "false", "{\"b\":[true]}") +
                             parameter("deep", "false", std::string(100000, '['))))});
  ASSERT_EQ(parser.tool_calls().size(), 1u);
  EXPECT_EQ(parser.tool_calls()[0].arguments, (Json{{"s", "\n 7 \n"},
                                                    {"n", 7},
                                                    {"t", " not json "},
                                                    {"o", json(R"({"b":[true]})")},
                                                    {"deep", std::string(100000, '[')}}));
}

// Text between invokes, such as "noise", is neither content nor part of a call. An invoke with an
// empty name is still recorded, with an empty argument object. A parameter cut off inside its
// opener is dropped, while the parameter before it survives.
TEST(DeepSeek4ToolParser, InvocationsInOrderEmptyNamesAndCutShortParameters) {
  DeepSeek4ToolParser parser(false);
  run(parser,
      {block(invoke("a", parameter("x", "false", "1")) + "noise" + invoke("", "") +
             invoke("c", parameter("k", "true", "v") + s(kParameterOpen) + "cut\" string"))});
  EXPECT_EQ(parser.tool_calls(),
            (std::vector<ParsedToolCall>{
                {"a", json(R"({"x":1})")}, {"", Json::object()}, {"c", json(R"({"k":"v"})")}}));
  EXPECT_EQ(parser.content(), "");
}

// A block that never closes goes back to content at finish, together with the whitespace held
// before it, as one event after "x".
TEST(DeepSeek4ToolParser, UnclosedBlockReturnsToContentWithHeldWhiteSpace) {
  DeepSeek4ToolParser parser(false);
  const std::string open = s(kBlockOpen) + "\n" + s(kInvokeOpen) + "f\">";
  EXPECT_EQ(run(parser, {"x \n", open}), (OutputEvents{content("x"), content(" \n" + open)}));
}

// Text after the closer is not sent in the same feed. It goes out joined with the next piece as
// "tail!", or alone when finish is called.
TEST(DeepSeek4ToolParser, TextAfterTheCloserWaitsForTheNextPieceOrFinish) {
  DeepSeek4ToolParser parser(false);
  EXPECT_TRUE(feed_all(parser, {block(invoke("f", "")) + "tail"}).empty());
  EXPECT_EQ(parser.feed("!"), (OutputEvents{content("tail!")}));
  DeepSeek4ToolParser flushed(false);
  EXPECT_EQ(run(flushed, {block(invoke("f", "")) + "tail"}), (OutputEvents{content("tail")}));
}

// Nothing the assembler holds survives a think marker: the held tail, blocks still waiting in
// the pending text and an open block all go out before the marker's events.
TEST(DeepSeek4ToolParser, ThinkMarkersSwitchModesAfterGivingBackWhatIsHeld) {
  const std::string open = s(kBlockOpen) + "\n" + s(kInvokeOpen) + "f\">";
  // The second field is the thinking flag, which starts the parser in reasoning mode. Reasoning
  // text is never held, so "r <" goes out whole. In the fifth case the "<" held before "</think>"
  // has already been given back, so the rest of the opener that follows is plain content. Blocks
  // still waiting in the pending text are parsed before "<think>" takes effect.
  const AssemblyCase cases[] = {
      {"reasoning is not held",
       true,
       {"r <", "</think>", "c", "<think>", "more"},
       {reasoning("r <"), content("c"), reasoning("more")},
       {}},
      {"<think> inside an open block, then a block that closes",
       false,
       {"a", " \n<", s(kBlockOpen.substr(1)), "\n" + s(kInvokeOpen), "f\">", "<think>", "r",
        "</think>", "b", block(invoke("g", ""))},
       {content("a"), content(" \n" + open), reasoning("r"), content("b")},
       {{"g", Json::object()}}},
      {"</think> inside an open block in a thinking response",
       true,
       {"r", "</think>", "a\n" + open, "x", "</think>", "b"},
       {reasoning("r"), content("a"), content("\n" + open + "x"), content("b")},
       {}},
      {"held tail before <think>",
       false,
       {"a <", "<think>", "r"},
       {content("a"), content(" <"), reasoning("r")},
       {}},
      {"held tail before </think> cannot grow into the opener",
       false,
       {"a <", "</think>", s(kBlockOpen.substr(1)) + "x"},
       {content("a"), content(" <"), content(s(kBlockOpen.substr(1)) + "x")},
       {}},
      {"a second block waiting in the pending text before <think>",
       false,
       {"a" + block(invoke("f", "")) + " b " + block(invoke("g", "")) + " c", "<think>", "r"},
       {content("a"), content(" b"), content(" c"), reasoning("r")},
       {{"f", Json::object()}, {"g", Json::object()}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DeepSeek4ToolParser parser(c.thinking);
    expect_assembly(parser, c);
  }
}

// The three text pieces go out as separate events. The space before each block is dropped, while
// the space after a block is kept, giving " b" and " c". Both calls are recorded in the order they
// appeared.
TEST(DeepSeek4ToolParser, SecondBlockInTheSamePieceIsStillParsedAtFinish) {
  DeepSeek4ToolParser parser(false);
  const OutputEvents events =
      run(parser, {"a" + block(invoke("f", "")) + " b " + block(invoke("g", "")) + " c"});
  EXPECT_EQ(events, (OutputEvents{content("a"), content(" b"), content(" c")}));
  EXPECT_EQ(parser.tool_calls(),
            (std::vector<ParsedToolCall>{{"f", Json::object()}, {"g", Json::object()}}));
}

}  // namespace
}  // namespace parvelin::model
