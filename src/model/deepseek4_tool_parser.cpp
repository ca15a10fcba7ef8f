/*
 * Splits streamed model output into reasoning, content and DSML tool calls. feed routes each piece
 * by mode: think tags switch between reasoning and content. Content collects in pending_ until a
 * block opener appears, which moves the opener and everything after it into block_ and tool-call
 * mode. Otherwise deepseek4_hold_back decides how much of the tail must wait because it may still
 * become an opener. parse_block finds the closer, parses the block into out_.calls and returns
 * later text to content mode. finish and the think tags give all held text back as content.
 */
#include "model/deepseek4_tool_parser.h"

#include <algorithm>
#include <optional>

#include "model/deepseek4_markers.h"
#include "model/unicode_text.h"

namespace parvelin::model {
namespace {

using namespace deepseek4;

constexpr size_t npos = std::string_view::npos;

// A position is a boundary unless it holds a UTF-8 continuation byte (10xxxxxx). Positions at or
// past the end count as boundaries.
bool is_char_boundary(std::string_view text, size_t pos) {
  return pos >= text.size() || (static_cast<unsigned char>(text[pos]) & 0xC0) != 0x80;
}

// Parameters of one invocation body, up to the first one that is cut short.
Json parse_parameters(std::string_view body) {
  Json arguments = Json::object();
  size_t pos = 0;
  while (true) {
    const size_t open = body.find(kParameterOpen, pos);
    if (open == npos) break;
    const size_t key_start = open + kParameterOpen.size();
    const size_t key_end = body.find('"', key_start);
    if (key_end == npos) break;
    const size_t attribute = body.find(kStringAttribute, key_end + 1);
    if (attribute == npos) break;
    const size_t flag_start = attribute + kStringAttribute.size();
    const size_t flag_end = body.find('"', flag_start);
    if (flag_end == npos) break;
    const size_t value_start = body.find('>', flag_end + 1);
    if (value_start == npos) break;
    const size_t close = body.find(kParameterClose, value_start + 1);
    if (close == npos) break;
    // The value is the raw text between '>' and the closer. It is kept verbatim only when the flag
    // is exactly "true"; otherwise parameter_value converts it. A repeated key overwrites the
    // earlier value.
    const std::string_view value = body.substr(value_start + 1, close - value_start - 1);
    const bool is_string = body.substr(flag_start, flag_end - flag_start) == "true";
    arguments[std::string(body.substr(key_start, key_end - key_start))] =
        is_string ? Json(std::string(value)) : parameter_value(value, value);
    pos = close + kParameterClose.size();
  }
  return arguments;
}

void parse_invocations(std::string_view block, std::vector<ParsedToolCall>& calls) {
  size_t pos = 0;
  while (true) {
    const size_t open = block.find(kInvokeOpen, pos);
    if (open == npos) return;
    const size_t name_start = open + kInvokeOpen.size();
    const size_t name_end = block.find(kNameEnd, name_start);
    if (name_end == npos) return;
    const size_t body_start = name_end + kNameEnd.size();
    const size_t close = block.find(kInvokeClose, body_start);
    // An invoke without its closer takes the rest of the block as its body, and the scan then
    // stops.
    const size_t body_end = close == npos ? block.size() : close;
    calls.push_back({std::string(block.substr(name_start, name_end - name_start)),
                     parse_parameters(block.substr(body_start, body_end - body_start))});
    pos = close == npos ? block.size() : close + kInvokeClose.size();
  }
}

}  // namespace

// Returns how many trailing bytes must wait: the longest tail that is a prefix of the opener, cut
// only at character boundaries, plus the white space before it. For "hi <｜", the 4-byte "<｜" and
// the space are held, 5 bytes, so only "hi" is shown.
size_t deepseek4_hold_back(std::string_view pending) {
  size_t tag = 0;
  for (size_t k = std::min(kBlockOpen.size(), pending.size()); k >= 1; --k) {
    if (is_char_boundary(kBlockOpen, k) && ends_with(pending, kBlockOpen.substr(0, k))) {
      tag = k;
      break;
    }
  }
  const std::string_view before = pending.substr(0, pending.size() - tag);
  return tag + trailing_white_space(before);
}

OutputEvents DeepSeek4ToolParser::feed(std::string_view piece) {
  if (piece == "<think>" || piece == "</think>") {
    // Text held on either side of a marker can no longer join into a block opener.
    OutputEvents events = give_back_held_text();
    mode_ = piece == "<think>" ? AssemblerMode::kReasoning : AssemblerMode::kContent;
    return events;
  }
  OutputEvents events;
  switch (mode_) {
    case AssemblerMode::kReasoning:
      out_.emit(events, OutputEventKind::kReasoning, piece);
      break;
    case AssemblerMode::kToolCall:
      block_.append(piece);
      parse_block();
      break;
    case AssemblerMode::kContent:
      pending_.append(piece);
      return advance_content();
  }
  return events;
}

OutputEvents DeepSeek4ToolParser::advance_content() {
  OutputEvents events;
  // Text before the opener is shown without its trailing white space. That white space is kept in
  // held_space_ so it can be given back if the block never closes.
  const size_t opener = pending_.find(kBlockOpen);
  if (opener != npos) {
    const std::string_view before = std::string_view(pending_).substr(0, opener);
    const std::string head(trim_end(before));
    held_space_ = before.substr(head.size());
    block_.append(pending_, opener);
    pending_.clear();
    mode_ = AssemblerMode::kToolCall;
    // Parsed at once, since the same piece may already hold the closer.
    parse_block();
    if (!head.empty()) out_.emit(events, OutputEventKind::kContent, head);
    return events;
  }
  // Nothing is emitted while all of pending_ could still be the start of an opener.
  const size_t shown = pending_.size() - deepseek4_hold_back(pending_);
  if (shown == 0) return events;
  out_.emit(events, OutputEventKind::kContent, std::string_view(pending_).substr(0, shown));
  pending_.erase(0, shown);
  return events;
}

void DeepSeek4ToolParser::parse_block() {
  // The buffer only grows until the closer arrives, so earlier bytes need no second look.
  const size_t from =
      block_scanned_ >= kBlockClose.size() ? block_scanned_ - kBlockClose.size() + 1 : 0;
  const size_t close = block_.find(kBlockClose, from);
  if (close == npos) {
    block_scanned_ = block_.size();
    return;
  }
  const size_t end = close + kBlockClose.size();
  parse_invocations(std::string_view(block_).substr(0, end), out_.calls);
  // Text after the closer goes back to pending_, but it is only examined on the next content piece
  // or flush.
  pending_ = block_.substr(end);
  block_.clear();
  block_scanned_ = 0;
  held_space_.clear();
  mode_ = AssemblerMode::kContent;
}

OutputEvents DeepSeek4ToolParser::give_back_held_text() {
  OutputEvents events;
  // Pending text may still hold complete blocks when several arrived in one piece; parse them
  // before the rest is flushed so a call is never shown as text.
  while (mode_ == AssemblerMode::kContent && pending_.find(kBlockOpen) != npos) {
    for (OutputEvent& event : advance_content()) events.push_back(std::move(event));
  }
  std::string out;
  // An unclosed block is given back as plain content, together with the white space that came
  // before its opener.
  if (mode_ == AssemblerMode::kToolCall) {
    out = held_space_ + block_;
    held_space_.clear();
    block_.clear();
    block_scanned_ = 0;
    mode_ = AssemblerMode::kContent;
  } else if (mode_ == AssemblerMode::kContent) {
    out = std::move(pending_);
    pending_.clear();
  }
  if (!out.empty()) out_.emit(events, OutputEventKind::kContent, out);
  return events;
}

// Ending the stream flushes held text the same way a think tag does.
OutputEvents DeepSeek4ToolParser::finish() { return give_back_held_text(); }

}  // namespace parvelin::model
