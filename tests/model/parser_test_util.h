// Drives an output assembler over a list of pieces and collects what it returned.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model/tool_call_parser.h"

namespace parvelin::model::testing {

inline OutputEvent content(std::string text) {
  return {OutputEventKind::kContent, std::move(text)};
}
inline OutputEvent reasoning(std::string text) {
  return {OutputEventKind::kReasoning, std::move(text)};
}

inline OutputEvents feed_all(ToolCallParser& parser, const std::vector<std::string>& pieces) {
  OutputEvents all;
  for (const std::string& piece : pieces) {
    for (OutputEvent& event : parser.feed(piece)) all.push_back(std::move(event));
  }
  return all;
}

inline OutputEvents run(ToolCallParser& parser, const std::vector<std::string>& pieces) {
  OutputEvents all = feed_all(parser, pieces);
  for (OutputEvent& event : parser.finish()) all.push_back(std::move(event));
  return all;
}

}  // namespace parvelin::model::testing

namespace parvelin::model {
inline void PrintTo(const OutputEvent& e, std::ostream* os) {
  *os << (e.kind == OutputEventKind::kContent ? "Content(" : "Reasoning(") << '"' << e.text
      << "\")";
}
inline void PrintTo(const ParsedToolCall& c, std::ostream* os) {
  *os << c.name << c.arguments.dump();
}
}  // namespace parvelin::model

namespace parvelin::model::testing {

// One response through an assembler: the pieces fed and everything that must come of them.
struct AssemblyCase {
  const char* name;
  bool thinking;
  std::vector<std::string> pieces;
  OutputEvents events;
  std::vector<ParsedToolCall> calls;
};

// Runs `parser` (new, made with the case's thinking flag) over the case's pieces: the events and
// the calls must be the case's, and the totals the texts of its events joined.
inline void expect_assembly(ToolCallParser& parser, const AssemblyCase& c) {
  EXPECT_EQ(run(parser, c.pieces), c.events);
  EXPECT_EQ(parser.tool_calls(), c.calls);
  std::string shown[2];
  for (const OutputEvent& event : c.events) {
    shown[event.kind == OutputEventKind::kContent ? 0 : 1] += event.text;
  }
  EXPECT_EQ(parser.content(), shown[0]);
  EXPECT_EQ(parser.reasoning(), shown[1]);
}

}  // namespace parvelin::model::testing
