#include "serve/api/chat_request_fields.h"

#include <cmath>
#include <vector>

namespace parvelin::serve::request_fields {
namespace {

template <class T>
T take(Decoded&& value) {
  return std::get<T>(std::move(value));
}

std::vector<Json> take_list(Decoded&& value) {
  auto array = std::get<Json>(std::move(value));
  std::vector<Json> list;
  list.reserve(array.size());
  for (auto& element : array) list.push_back(std::move(element));
  return list;
}

using R = ChatCompletionRequest;

constexpr FieldSpec kRequestFields[] = {
    {"model", FieldKind::kString, false, false,
     [](R& r, Decoded&& v) { r.model = take<std::string>(std::move(v)); }},
    {"messages", FieldKind::kValueList, false, true,
     [](R& r, Decoded&& v) { r.messages = take_list(std::move(v)); }},
    {"tools", FieldKind::kValueList, true, false,
     [](R& r, Decoded&& v) { r.tools = take_list(std::move(v)); }},
    {"tool_choice", FieldKind::kAnyValue, true, false,
     [](R& r, Decoded&& v) { r.tool_choice = take<Json>(std::move(v)); }},
    {"stream", FieldKind::kBool, true, false,
     [](R& r, Decoded&& v) { r.stream = take<bool>(std::move(v)); }},
    {"stream_options", FieldKind::kStreamOptions, true, false,
     [](R& r, Decoded&&) { r.stream_options.emplace(); }},
    {"temperature", FieldKind::kF32, true, false,
     [](R& r, Decoded&& v) { r.temperature = take<float>(std::move(v)); }},
    {"top_p", FieldKind::kF32, true, false,
     [](R& r, Decoded&& v) { r.top_p = take<float>(std::move(v)); }},
    {"max_tokens", FieldKind::kUsize, true, false,
     [](R& r, Decoded&& v) { r.max_tokens = take<uint64_t>(std::move(v)); }},
    {"max_completion_tokens", FieldKind::kUsize, true, false,
     [](R& r, Decoded&& v) { r.max_completion_tokens = take<uint64_t>(std::move(v)); }},
    {"reasoning_effort", FieldKind::kString, true, false,
     [](R& r, Decoded&& v) { r.reasoning_effort = take<std::string>(std::move(v)); }},
    {"logprobs", FieldKind::kBool, true, false,
     [](R& r, Decoded&& v) { r.logprobs = take<bool>(std::move(v)); }},
    {"top_logprobs", FieldKind::kUsize, true, false,
     [](R& r, Decoded&& v) { r.top_logprobs = take<uint64_t>(std::move(v)); }},
    {"frequency_penalty", FieldKind::kF32, true, false,
     [](R& r, Decoded&& v) { r.frequency_penalty = take<float>(std::move(v)); }},
    {"presence_penalty", FieldKind::kF32, true, false,
     [](R& r, Decoded&& v) { r.presence_penalty = take<float>(std::move(v)); }},
    {"seed", FieldKind::kU64, true, false,
     [](R& r, Decoded&& v) { r.seed = take<uint64_t>(std::move(v)); }},
    {"stop", FieldKind::kAnyValue, true, false,
     [](R& r, Decoded&& v) { r.stop = take<Json>(std::move(v)); }},
    {"chat_template_kwargs", FieldKind::kKwargs, true, false,
     [](R& r, Decoded&&) { r.chat_template_kwargs.emplace(); }},
};

// Keys outside the record's fields that are read only so that a request asking for what the
// engine cannot give is refused instead of answered as if it had been honoured. Object form only.
constexpr FieldSpec kCheckedOptionFields[] = {
    {"n", FieldKind::kAnyValue, true, false,
     [](R& r, Decoded&& v) { r.n = take<Json>(std::move(v)); }},
    {"response_format", FieldKind::kAnyValue, true, false,
     [](R& r, Decoded&& v) { r.response_format = take<Json>(std::move(v)); }},
};

constexpr FieldSpec kStreamOptionsFields[] = {
    {"include_usage", FieldKind::kBool, false, false,
     [](R& r, Decoded&& v) { r.stream_options->include_usage = take<bool>(std::move(v)); }},
};

constexpr FieldSpec kKwargsFields[] = {
    {"enable_thinking", FieldKind::kBool, true, false,
     [](R& r, Decoded&& v) { r.chat_template_kwargs->enable_thinking = take<bool>(std::move(v)); }},
    {"reasoning_effort", FieldKind::kString, true, false,
     [](R& r, Decoded&& v) {
       r.chat_template_kwargs->reasoning_effort = take<std::string>(std::move(v));
     }},
    {"clear_thinking", FieldKind::kBool, true, false,
     [](R& r, Decoded&& v) { r.chat_template_kwargs->clear_thinking = take<bool>(std::move(v)); }},
    {"drop_thinking", FieldKind::kBool, true, false,
     [](R& r, Decoded&& v) { r.chat_template_kwargs->drop_thinking = take<bool>(std::move(v)); }},
    {"preserve_thinking", FieldKind::kBool, true, false,
     [](R& r, Decoded&& v) {
       r.chat_template_kwargs->preserve_thinking = take<bool>(std::move(v));
     }},
};

}  // namespace

const RecordSpec& record_spec(RecordKind kind) {
  static const RecordSpec specs[] = {
      {"struct ChatCompletionRequest", kRequestFields, false},
      {"struct StreamOptions", kStreamOptionsFields, false},
      {"struct ChatTemplateKwargs", kKwargsFields, true},
  };
  return specs[static_cast<size_t>(kind)];
}

std::string_view expected_text(FieldKind kind) {
  switch (kind) {
    case FieldKind::kString:
      return "a string";
    case FieldKind::kBool:
      return "a boolean";
    case FieldKind::kF32:
      return "f32";
    case FieldKind::kUsize:
      return "usize";
    case FieldKind::kU64:
      return "u64";
    case FieldKind::kValueList:
      return "a sequence";
    case FieldKind::kAnyValue:
      return "any value";
    case FieldKind::kStreamOptions:
      return record_spec(RecordKind::kStreamOptions).name;
    case FieldKind::kKwargs:
      return record_spec(RecordKind::kKwargs).name;
  }
  return "";
}

bool is_record(FieldKind kind) {
  return kind == FieldKind::kStreamOptions || kind == FieldKind::kKwargs;
}

RecordKind record_of(FieldKind kind) {
  return kind == FieldKind::kStreamOptions ? RecordKind::kStreamOptions : RecordKind::kKwargs;
}

float nearest_f32(double value) {
  constexpr double kOverflow = 0x1.ffffffp127;
  if (value >= kOverflow) return INFINITY;
  if (value <= -kOverflow) return -INFINITY;
  return static_cast<float>(value);
}

std::span<const FieldSpec> checked_option_fields() { return kCheckedOptionFields; }

}  // namespace parvelin::serve::request_fields
