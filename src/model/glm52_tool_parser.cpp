#include "model/glm52_tool_parser.h"

#include <algorithm>

#include "model/unicode_text.h"

namespace parvelin::model {
namespace {

constexpr std::string_view kCallOpen = "<tool_call>";
constexpr std::string_view kCallClose = "</tool_call>";
constexpr std::string_view kKeyOpen = "<arg_key>";
constexpr std::string_view kKeyClose = "</arg_key>";
constexpr std::string_view kValueOpen = "<arg_value>";
constexpr std::string_view kValueClose = "</arg_value>";

Json parse_arguments(std::string_view buffer, size_t pos) {
  Json arguments = Json::object();
  while (true) {
    const size_t key_open = buffer.find(kKeyOpen, pos);
    if (key_open == std::string_view::npos) break;
    const size_t key_start = key_open + kKeyOpen.size();
    const size_t key_close = buffer.find(kKeyClose, key_start);
    if (key_close == std::string_view::npos) break;
    const size_t value_open = buffer.find(kValueOpen, key_close + kKeyClose.size());
    if (value_open == std::string_view::npos) break;
    const size_t value_start = value_open + kValueOpen.size();
    const size_t value_close = buffer.find(kValueClose, value_start);
    if (value_close == std::string_view::npos) break;
    const std::string_view key = trim(buffer.substr(key_start, key_close - key_start));
    const std::string_view value = buffer.substr(value_start, value_close - value_start);
    arguments[std::string(key)] = parameter_value(value, trim(value));
    pos = value_close + kValueClose.size();
  }
  return arguments;
}

}  // namespace

OutputEvents Glm52ToolParser::feed(std::string_view piece) {
  OutputEvents events;
  if (piece == "<think>" || piece == "</think>") {
    events = give_back_open_call();
    mode_ = piece == "<think>" ? AssemblerMode::kReasoning : AssemblerMode::kContent;
  } else if (piece == kCallOpen) {
    mode_ = AssemblerMode::kToolCall;
    call_.clear();
  } else if (piece == kCallClose && mode_ == AssemblerMode::kToolCall) {
    return close_call();
  } else if (mode_ == AssemblerMode::kToolCall) {
    call_.append(piece);
  } else {
    out_.emit(
        events,
        mode_ == AssemblerMode::kContent ? OutputEventKind::kContent : OutputEventKind::kReasoning,
        piece);
  }
  return events;
}

OutputEvents Glm52ToolParser::close_call() {
  OutputEvents events;
  const size_t first_key = std::min(call_.find(kKeyOpen), call_.size());
  const std::string_view name = trim(std::string_view(call_).substr(0, first_key));
  mode_ = AssemblerMode::kContent;
  if (!name.empty()) {
    out_.calls.push_back({std::string(name), parse_arguments(call_, first_key)});
  } else {
    out_.emit(events, OutputEventKind::kContent,
              std::string(kCallOpen) + call_ + std::string(kCallClose));
  }
  call_.clear();
  return events;
}

OutputEvents Glm52ToolParser::give_back_open_call() {
  OutputEvents events;
  if (mode_ != AssemblerMode::kToolCall) return events;
  mode_ = AssemblerMode::kContent;
  out_.emit(events, OutputEventKind::kContent, std::string(kCallOpen) + call_);
  call_.clear();
  return events;
}

OutputEvents Glm52ToolParser::finish() { return give_back_open_call(); }

}  // namespace parvelin::model
