#include "model/qwen35moe_tool_parser.h"

#include <optional>

#include "model/unicode_text.h"

namespace parvelin::model {
namespace {

constexpr std::string_view kCallOpen = "<tool_call>";
constexpr std::string_view kCallClose = "</tool_call>";
constexpr std::string_view kFunctionOpen = "<function=";
constexpr std::string_view kFunctionClose = "</function>";
constexpr std::string_view kParameterOpen = "<parameter=";
constexpr std::string_view kParameterClose = "</parameter>";

std::string_view strip_one_newline_each_side(std::string_view text) {
  if (starts_with(text, "\n")) text.remove_prefix(1);
  if (ends_with(text, "\n")) text.remove_suffix(1);
  return text;
}

Json parse_parameters(std::string_view body) {
  Json arguments = Json::object();
  size_t pos = 0;
  while (true) {
    const size_t open = body.find(kParameterOpen, pos);
    if (open == std::string_view::npos) break;
    const size_t key_end = body.find('>', open);
    if (key_end == std::string_view::npos) break;
    const size_t close = body.find(kParameterClose, key_end);
    if (close == std::string_view::npos) break;
    const size_t key_start = open + kParameterOpen.size();
    const std::string_view key = trim(body.substr(key_start, key_end - key_start));
    const std::string_view value =
        strip_one_newline_each_side(body.substr(key_end + 1, close - key_end - 1));
    arguments[std::string(key)] = parameter_value(value, value);
    pos = close + kParameterClose.size();
  }
  return arguments;
}

// The call between the markers, or nothing when it names no function.
std::optional<ParsedToolCall> parse_call(std::string_view buffer) {
  const size_t open = buffer.find(kFunctionOpen);
  if (open == std::string_view::npos) return std::nullopt;
  const size_t name_end = buffer.find('>', open);
  if (name_end == std::string_view::npos) return std::nullopt;
  std::string_view body = buffer.substr(name_end + 1);
  body = body.substr(0, body.find(kFunctionClose));
  const size_t name_start = open + kFunctionOpen.size();
  return ParsedToolCall{std::string(trim(buffer.substr(name_start, name_end - name_start))),
                        parse_parameters(body)};
}

}  // namespace

OutputEvents Qwen35MoeToolParser::feed(std::string_view piece) {
  if (piece == "<think>" || piece == "</think>") {
    OutputEvents events = give_back_open_call();
    mode_ = piece == "<think>" ? AssemblerMode::kReasoning : AssemblerMode::kContent;
    return events;
  }
  if (piece == kCallOpen && mode_ != AssemblerMode::kReasoning) return open_call();
  if (piece == kCallClose && mode_ == AssemblerMode::kToolCall) return close_call();
  OutputEvents events;
  switch (mode_) {
    case AssemblerMode::kReasoning:
      out_.emit(events, OutputEventKind::kReasoning, piece);
      return events;
    case AssemblerMode::kContent:
      return feed_content(piece);
    case AssemblerMode::kToolCall:
      call_.append(piece);
      return events;
  }
  return events;
}

OutputEvents Qwen35MoeToolParser::feed_content(std::string_view piece) {
  OutputEvents events;
  pending_.append(piece);
  const size_t shown = pending_.size() - trailing_white_space(pending_);
  if (shown == 0) return events;
  out_.emit(events, OutputEventKind::kContent, std::string_view(pending_).substr(0, shown));
  pending_.erase(0, shown);
  return events;
}

OutputEvents Qwen35MoeToolParser::open_call() {
  OutputEvents events;
  const size_t shown = pending_.size() - trailing_white_space(pending_);
  held_space_ = pending_.substr(shown);
  const std::string head = pending_.substr(0, shown);
  pending_.clear();
  call_.clear();
  mode_ = AssemblerMode::kToolCall;
  if (!head.empty()) out_.emit(events, OutputEventKind::kContent, head);
  return events;
}

OutputEvents Qwen35MoeToolParser::close_call() {
  OutputEvents events;
  std::optional<ParsedToolCall> call = parse_call(call_);
  if (call) {
    out_.calls.push_back(std::move(*call));
  } else {
    out_.emit(events, OutputEventKind::kContent,
              held_space_ + std::string(kCallOpen) + call_ + std::string(kCallClose));
  }
  held_space_.clear();
  call_.clear();
  mode_ = AssemblerMode::kContent;
  return events;
}

OutputEvents Qwen35MoeToolParser::give_back_open_call() {
  OutputEvents events;
  if (mode_ != AssemblerMode::kToolCall) return events;
  out_.emit(events, OutputEventKind::kContent, held_space_ + std::string(kCallOpen) + call_);
  held_space_.clear();
  call_.clear();
  mode_ = AssemblerMode::kContent;
  return events;
}

OutputEvents Qwen35MoeToolParser::finish() {
  // In tool-call mode nothing is pending: the content before the call went out when it opened.
  if (mode_ == AssemblerMode::kToolCall) return give_back_open_call();
  mode_ = AssemblerMode::kContent;
  OutputEvents events;
  if (!pending_.empty()) out_.emit(events, OutputEventKind::kContent, pending_);
  pending_.clear();
  return events;
}

}  // namespace parvelin::model
