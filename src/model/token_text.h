// Turns the raw bytes of generated tokens into whole-character texts for an output assembler.
//
// A token may end inside a multi-byte UTF-8 character; its bytes are held until the character
// completes, so every event text stays valid UTF-8. Bytes that can never form a character are
// replaced by U+FFFD. A token whose bytes are valid UTF-8 on their own reaches the assembler
// unchanged, which keeps whole-token markers such as "<think>" recognisable.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/text.h"
#include "model/tool_call_parser.h"

namespace parvelin::model {

class Utf8Joiner {
 public:
  // The texts to pass on for these bytes (none, one, or a replacement for a broken held
  // sequence followed by the text of the new bytes).
  std::vector<std::string> push(std::string_view bytes);
  // What is still held, as replacement characters; empty when nothing is held.
  std::string flush();

 private:
  std::string held_;
};

// An assembler fed with token bytes instead of token texts.
class TokenBytesParser final : public ToolCallParser {
 public:
  explicit TokenBytesParser(std::unique_ptr<ToolCallParser> inner) : inner_(std::move(inner)) {}

  OutputEvents feed(std::string_view bytes) override;
  OutputEvents finish() override;
  bool has_tool_calls() const override { return inner_->has_tool_calls(); }
  const std::string& content() const override { return inner_->content(); }
  const std::string& reasoning() const override { return inner_->reasoning(); }
  const std::vector<ParsedToolCall>& tool_calls() const override { return inner_->tool_calls(); }

 private:
  std::unique_ptr<ToolCallParser> inner_;
  Utf8Joiner joiner_;
};

}  // namespace parvelin::model
