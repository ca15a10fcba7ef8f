// Output assembler of DeepSeek-4. Its tool calls are one DSML block written in ordinary text
// tokens, so the block's tags can be split across tokens or start inside one: content that may
// be the beginning of the block opener is held back until it is decided. A think marker or the
// end of the output decides it: what is held goes out first, an unclosed block as content.
#pragma once

#include <string>

#include "model/tool_call_parser.h"

namespace parvelin::model {

class DeepSeek4ToolParser final : public ToolCallParser {
 public:
  explicit DeepSeek4ToolParser(bool thinking)
      : mode_(thinking ? AssemblerMode::kReasoning : AssemblerMode::kContent) {}

  OutputEvents feed(std::string_view piece) override;
  OutputEvents finish() override;
  bool has_tool_calls() const override { return !out_.calls.empty(); }
  const std::string& content() const override { return out_.content; }
  const std::string& reasoning() const override { return out_.reasoning; }
  const std::vector<ParsedToolCall>& tool_calls() const override { return out_.calls; }

 private:
  OutputEvents advance_content();
  // Parses the block once its closer has arrived; the text after the closer becomes pending.
  void parse_block();
  // Everything held goes out: blocks complete in the pending text are parsed, an open block
  // returns to the content with the white space before it, and the rest of the pending text is
  // content.
  OutputEvents give_back_held_text();

  std::string pending_;       // content held back
  std::string block_;         // from the block opener on, until the closer arrives
  size_t block_scanned_ = 0;  // bytes of block_ already searched for the closer
  std::string held_space_;    // white space between the content and the open block
  AssemblerOutput out_;
  AssemblerMode mode_;
};

// Bytes at the end of `pending` that may not be shown yet: a tail that could begin the block
// opener, together with the white space just before it.
size_t deepseek4_hold_back(std::string_view pending);

}  // namespace parvelin::model
