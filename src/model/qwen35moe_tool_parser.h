// Output assembler of Qwen3.5-MoE: think and tool-call markers arrive as whole tokens; a call is
// "<tool_call>" + "<function=NAME>" with "<parameter=KEY>" elements + "</tool_call>". A call that
// a think marker or the end of the output cuts short is given back to the content with the white
// space held before it, so no generated text goes missing.
#pragma once

#include <string>

#include "model/tool_call_parser.h"

namespace parvelin::model {

class Qwen35MoeToolParser final : public ToolCallParser {
 public:
  explicit Qwen35MoeToolParser(bool thinking)
      : mode_(thinking ? AssemblerMode::kReasoning : AssemblerMode::kContent) {}

  OutputEvents feed(std::string_view piece) override;
  OutputEvents finish() override;
  bool has_tool_calls() const override { return !out_.calls.empty(); }
  const std::string& content() const override { return out_.content; }
  const std::string& reasoning() const override { return out_.reasoning; }
  const std::vector<ParsedToolCall>& tool_calls() const override { return out_.calls; }

 private:
  OutputEvents open_call();
  OutputEvents close_call();
  OutputEvents give_back_open_call();
  OutputEvents feed_content(std::string_view piece);

  std::string pending_;     // content held back: trailing white space
  std::string held_space_;  // white space that stood before the open call
  std::string call_;
  AssemblerOutput out_;
  AssemblerMode mode_;
};

}  // namespace parvelin::model
