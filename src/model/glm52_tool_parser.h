// Output assembler of GLM-5.2: think and tool-call markers arrive as whole tokens; a call is
// "<tool_call>NAME" + "<arg_key>K</arg_key><arg_value>V</arg_value>"... + "</tool_call>".
// Nothing is held back outside a call. A call that a think marker or the end of the output cuts
// short is given back to the content as "<tool_call>" and its text, so no generated text goes
// missing; a second "<tool_call>" inside a call starts it afresh, the model having abandoned the
// first one, and drops what came before.
#pragma once

#include <string>

#include "model/tool_call_parser.h"

namespace parvelin::model {

class Glm52ToolParser final : public ToolCallParser {
 public:
  explicit Glm52ToolParser(bool thinking)
      : mode_(thinking ? AssemblerMode::kReasoning : AssemblerMode::kContent) {}

  OutputEvents feed(std::string_view piece) override;
  OutputEvents finish() override;
  bool has_tool_calls() const override { return !out_.calls.empty(); }
  const std::string& content() const override { return out_.content; }
  const std::string& reasoning() const override { return out_.reasoning; }
  const std::vector<ParsedToolCall>& tool_calls() const override { return out_.calls; }

 private:
  OutputEvents close_call();
  OutputEvents give_back_open_call();

  std::string call_;
  AssemblerOutput out_;
  AssemblerMode mode_;
};

}  // namespace parvelin::model
