#include "serve/api/chat_response.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include "serve/api/json_writer.h"

namespace parvelin::serve {
namespace {

void write_bytes(JsonWriter& out, std::string_view bytes) {
  out.begin_array();
  for (const char byte : bytes) out.u64(static_cast<unsigned char>(byte));
  out.end_array();
}

void write(JsonWriter& out, const TopLogprob& top) {
  out.begin_object();
  out.key("token").string(top.token);
  out.key("logprob").f64(top.logprob);
  out.key("bytes");
  write_bytes(out, top.bytes);
  out.end_object();
}

void write(JsonWriter& out, const TokenLogprob& token) {
  out.begin_object();
  out.key("token").string(token.token);
  out.key("logprob").f64(token.logprob);
  out.key("bytes");
  write_bytes(out, token.bytes);
  out.key("top_logprobs").begin_array();
  for (const auto& top : token.top_logprobs) write(out, top);
  out.end_array();
  out.end_object();
}

void write(JsonWriter& out, const ChoiceLogprobs& logprobs) {
  out.begin_object().key("content").begin_array();
  for (const auto& token : logprobs.content) write(out, token);
  out.end_array().end_object();
}

void write(JsonWriter& out, const Usage& usage) {
  out.begin_object();
  out.key("prompt_tokens").u64(usage.prompt_tokens);
  out.key("completion_tokens").u64(usage.completion_tokens);
  out.key("total_tokens").u64(usage.total_tokens);
  out.end_object();
}

void write(JsonWriter& out, const ToolCall& call) {
  out.begin_object();
  out.key("id").string(call.id);
  out.key("type").string(call.type);
  out.key("function").begin_object();
  out.key("name").string(call.function.name);
  out.key("arguments").string(call.function.arguments);
  out.end_object().end_object();
}

void write(JsonWriter& out, const AssistantMessage& message) {
  out.begin_object();
  out.key("role").string(kAssistantRole);
  out.key("content");
  message.content ? out.string(*message.content) : out.null();
  if (message.reasoning_content) out.key("reasoning_content").string(*message.reasoning_content);
  if (message.tool_calls) {
    out.key("tool_calls").begin_array();
    for (const auto& call : *message.tool_calls) write(out, call);
    out.end_array();
  }
  out.end_object();
}

void write(JsonWriter& out, const Choice& choice) {
  out.begin_object();
  out.key("index").u64(choice.index);
  out.key("message");
  write(out, choice.message);
  if (choice.logprobs) write(out.key("logprobs"), *choice.logprobs);
  out.key("finish_reason").string(choice.finish_reason);
  out.end_object();
}

void write(JsonWriter& out, const ChunkToolCall& call) {
  out.begin_object();
  out.key("index").u64(call.index);
  if (call.id) out.key("id").string(*call.id);
  if (call.type) out.key("type").string(*call.type);
  if (call.function) {
    out.key("function").begin_object();
    if (call.function->name) out.key("name").string(*call.function->name);
    if (call.function->arguments) out.key("arguments").string(*call.function->arguments);
    out.end_object();
  }
  out.end_object();
}

void write(JsonWriter& out, const ChunkDelta& delta) {
  out.begin_object();
  if (delta.role) out.key("role").string(*delta.role);
  if (delta.content) out.key("content").string(*delta.content);
  if (delta.reasoning_content) out.key("reasoning_content").string(*delta.reasoning_content);
  if (delta.tool_calls) {
    out.key("tool_calls").begin_array();
    for (const auto& call : *delta.tool_calls) write(out, call);
    out.end_array();
  }
  out.end_object();
}

void write(JsonWriter& out, const ChunkChoice& choice) {
  out.begin_object();
  out.key("index").u64(choice.index);
  out.key("delta");
  write(out, choice.delta);
  if (choice.logprobs) write(out.key("logprobs"), *choice.logprobs);
  if (choice.finish_reason) out.key("finish_reason").string(*choice.finish_reason);
  out.end_object();
}

// The members every response object starts with.
void write_head(JsonWriter& out, const std::string& id, std::string_view object, uint64_t created,
                const std::string& model) {
  out.key("id").string(id);
  out.key("object").string(object);
  out.key("created").u64(created);
  out.key("model").string(model);
}

}  // namespace

Usage make_usage(uint32_t prompt_tokens, uint32_t completion_tokens) {
  const uint64_t total = uint64_t{prompt_tokens} + completion_tokens;
  constexpr uint64_t kMax = std::numeric_limits<uint32_t>::max();
  return {prompt_tokens, completion_tokens, static_cast<uint32_t>(std::min(total, kMax))};
}

std::string to_json(const ChatCompletion& completion) {
  JsonWriter out;
  out.begin_object();
  write_head(out, completion.id, kCompletionObject, completion.created, completion.model);
  out.key("choices").begin_array();
  for (const auto& choice : completion.choices) write(out, choice);
  out.end_array();
  write(out.key("usage"), completion.usage);
  out.end_object();
  return out.take();
}

std::string to_json(const ChatCompletionChunk& chunk) {
  JsonWriter out;
  out.begin_object();
  write_head(out, chunk.id, kChunkObject, chunk.created, chunk.model);
  out.key("choices").begin_array();
  for (const auto& choice : chunk.choices) write(out, choice);
  out.end_array();
  if (chunk.usage) write(out.key("usage"), *chunk.usage);
  out.end_object();
  return out.take();
}

std::string_view finish_reason_text(FinishReason reason, bool has_tool_calls) {
  if (has_tool_calls) return "tool_calls";
  return reason == FinishReason::Length ? "length" : "stop";
}

uint64_t unix_seconds_now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  return seconds > 0 ? static_cast<uint64_t>(seconds) : 0;
}

}  // namespace parvelin::serve
