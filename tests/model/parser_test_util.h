// Drives an output assembler over a list of pieces and collects what it returned.
#pragma once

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
