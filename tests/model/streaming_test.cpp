// Assemblers created through their families take raw token bytes: the same output must give the
// same events and calls however it is cut into tokens.
#include <gtest/gtest.h>

#include "model/deepseek4_markers.h"
#include "model/model_family.h"
#include "model/token_text.h"
#include "parser_test_util.h"
#include "test_json.h"

namespace parvelin::model {
namespace {

using testing::content;
using testing::json;
using testing::reasoning;
using testing::run;

// A generated output: marker tokens that must arrive whole, and text between them.
struct Segment {
  bool marker;
  std::string text;
};

enum class Cut { kWholeRuns, kBytes, kThreeBytes };

std::vector<std::string> tokens(const std::vector<Segment>& output, Cut cut) {
  std::vector<std::string> pieces;
  for (const Segment& segment : output) {
    if (segment.marker || cut == Cut::kWholeRuns) {
      pieces.push_back(segment.text);
      continue;
    }
    const size_t step = cut == Cut::kBytes ? 1 : 3;
    for (size_t i = 0; i < segment.text.size(); i += step) {
      pieces.push_back(segment.text.substr(i, step));
    }
  }
  return pieces;
}

// Adjacent events of one kind joined, so that outputs cut differently compare equal.
OutputEvents merged(const OutputEvents& events) {
  OutputEvents out;
  for (const OutputEvent& e : events) {
    if (!out.empty() && out.back().kind == e.kind)
      out.back().text += e.text;
    else if (!e.text.empty())
      out.push_back(e);
  }
  return out;
}

struct Outcome {
  OutputEvents events;
  std::string content, reasoning;
  std::vector<ParsedToolCall> calls;
};

Outcome assemble(const ModelFamily& family, bool thinking, const std::vector<std::string>& pieces) {
  auto parser = family.new_tool_parser(thinking);
  Outcome outcome{merged(run(*parser, pieces)), parser->content(), parser->reasoning(),
                  parser->tool_calls()};
  return outcome;
}

std::string s(std::string_view v) { return std::string(v); }

TEST(StreamingAssembly, CuttingTheOutputDifferentlyGivesTheSameEventsAndCalls) {
  using namespace deepseek4;
  struct Case {
    const ModelFamily& family;
    bool thinking;
    std::vector<Segment> output;
    size_t calls;
  };
  const std::vector<Case> cases = {
      {qwen35moe_family(),
       true,
       {{false, "Let me thïnk \xE2\x80\x83"},
        {true, "</think>"},
        {false, "Voilà  "},
        {true, "<tool_call>"},
        {false,
         "\n<function=get_weather>\n<parameter=city>\nSão Paulo\n</parameter>\n"
         "<parameter=n>\n3\n</parameter>\n</function>\n"},
        {true, "</tool_call>"},
        {false, " fin  "}},
       1},
      {glm52_family(),
       true,
       {{false, "réflexion "},
        {true, "</think>"},
        {false, "Réponse "},
        {true, "<tool_call>"},
        {false, "search<arg_key>q</arg_key><arg_value>naïve</arg_value>"},
        {true, "</tool_call>"},
        {false, " ok"}},
       1},
      {deepseek4_family(),
       true,
       {{false, "raisonné"},
        {true, "</think>"},
        {false, "Sure — \n" + s(kBlockOpen) + "\n" + s(kInvokeOpen) + "f\">\n" + s(kParameterOpen) +
                    "x\" string=\"true\">ü" + s(kParameterClose) + "\n" + s(kInvokeClose) + "\n" +
                    s(kBlockClose) + "\ndone <" + "\xEF\xBD\x9C" + " end"}},
       1},
  };
  for (const Case& c : cases) {
    const Outcome whole = assemble(c.family, c.thinking, tokens(c.output, Cut::kWholeRuns));
    EXPECT_EQ(whole.calls.size(), c.calls) << c.family.name();
    for (const Cut cut : {Cut::kBytes, Cut::kThreeBytes}) {
      const Outcome split = assemble(c.family, c.thinking, tokens(c.output, cut));
      EXPECT_EQ(split.events, whole.events) << c.family.name();
      EXPECT_EQ(split.content, whole.content) << c.family.name();
      EXPECT_EQ(split.reasoning, whole.reasoning) << c.family.name();
      EXPECT_EQ(split.calls, whole.calls) << c.family.name();
    }
  }
}

TEST(StreamingAssembly, EventTextsAreWholeCharactersAndBrokenBytesBecomeReplacements) {
  const std::string replacement = "\xEF\xBF\xBD";
  auto parser = glm52_family().new_tool_parser(false);
  EXPECT_TRUE(parser->feed("\xC3").empty());
  EXPECT_EQ(parser->feed("\xA9"
                         "a\xE2\x82"),
            (OutputEvents{content("\xC3\xA9"
                                  "a")}));
  EXPECT_EQ(parser->feed("<think>"), (OutputEvents{content(replacement)}));
  EXPECT_EQ(parser->feed("b\xFF"
                         "c"),
            (OutputEvents{reasoning("b" + replacement + "c")}));
  EXPECT_TRUE(parser->feed("\xF0\x9F").empty());
  EXPECT_EQ(parser->finish(), (OutputEvents{reasoning(replacement)}));
  EXPECT_EQ(parser->content(),
            "\xC3\xA9"
            "a" +
                replacement);
}

TEST(StreamingAssembly, EachFamilyStartsInReasoningOnlyWhenThinking) {
  for (const ModelFamily* family : {&deepseek4_family(), &qwen35moe_family(), &glm52_family()}) {
    EXPECT_EQ(family->new_tool_parser(true)->feed("x"), (OutputEvents{reasoning("x")}))
        << family->name();
    EXPECT_EQ(family->new_tool_parser(false)->feed("x"), (OutputEvents{content("x")}))
        << family->name();
  }
}

}  // namespace
}  // namespace parvelin::model
