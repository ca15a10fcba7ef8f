// The answers of POST /v1/chat/completions: one ChatCompletion body, or ChatCompletionChunk
// objects as the data of stream events. The records only serialize; the handler and the stream
// task fill them. Members are written compactly in declared order; an optional member is either
// written as null (AssistantMessage::content) or left out when it has no value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "serve/worker/generation.h"

namespace parvelin::serve {

inline constexpr std::string_view kCompletionObject = "chat.completion";
inline constexpr std::string_view kChunkObject = "chat.completion.chunk";
inline constexpr std::string_view kAssistantRole = "assistant";
inline constexpr std::string_view kFunctionType = "function";

// Token texts are response text (valid UTF-8); `bytes` are the raw token bytes.
struct TopLogprob {
  std::string token;
  double logprob = 0.0;  // null when not finite
  std::string bytes;
};

struct TokenLogprob {
  std::string token;
  double logprob = 0.0;  // null when not finite
  std::string bytes;
  std::vector<TopLogprob> top_logprobs;
};

struct ChoiceLogprobs {
  std::vector<TokenLogprob> content;
};

struct Usage {
  uint32_t prompt_tokens = 0;
  uint32_t completion_tokens = 0;
  uint32_t total_tokens = 0;
};

// total_tokens is the sum, saturating at the u32 maximum.
Usage make_usage(uint32_t prompt_tokens, uint32_t completion_tokens);

struct ToolCallFunction {
  std::string name;
  std::string arguments;  // compact JSON text of an object
};

struct ToolCall {
  std::string id;
  std::string type{kFunctionType};
  ToolCallFunction function;
};

// role is always "assistant".
struct AssistantMessage {
  std::optional<std::string> content;  // written as null when absent
  std::optional<std::string> reasoning_content;
  std::optional<std::vector<ToolCall>> tool_calls;
};

struct Choice {
  uint32_t index = 0;
  AssistantMessage message;
  std::optional<ChoiceLogprobs> logprobs;
  std::string finish_reason;
};

struct ChatCompletion {
  std::string id;
  uint64_t created = 0;
  std::string model;
  std::vector<Choice> choices;
  Usage usage;
};

struct ChunkToolCallFunction {
  std::optional<std::string> name;
  std::optional<std::string> arguments;
};

struct ChunkToolCall {
  uint32_t index = 0;
  std::optional<std::string> id;
  std::optional<std::string> type;
  std::optional<ChunkToolCallFunction> function;
};

// Written as {} when nothing is set.
struct ChunkDelta {
  std::optional<std::string> role;
  std::optional<std::string> content;
  std::optional<std::string> reasoning_content;
  std::optional<std::vector<ChunkToolCall>> tool_calls;
};

struct ChunkChoice {
  uint32_t index = 0;
  ChunkDelta delta;
  std::optional<ChoiceLogprobs> logprobs;
  std::optional<std::string> finish_reason;
};

struct ChatCompletionChunk {
  std::string id;
  uint64_t created = 0;
  std::string model;
  std::vector<ChunkChoice> choices;  // empty in the usage chunk
  std::optional<Usage> usage;
};

std::string to_json(const ChatCompletion& completion);
std::string to_json(const ChatCompletionChunk& chunk);

// "tool_calls" when the output assembler collected any call, else "stop" (Eos) or "length".
std::string_view finish_reason_text(FinishReason reason, bool has_tool_calls);

// Whole seconds since the Unix epoch; 0 for a clock before it.
uint64_t unix_seconds_now();

}  // namespace parvelin::serve
