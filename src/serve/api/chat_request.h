// The body of POST /v1/chat/completions decoded into a typed record.
//
// Decoding checks JSON types only; what the values mean is checked by request_validation.h.
// Messages, tools, tool_choice and stop stay generic JSON values: their shape is validated later
// and they go to the prompt renderer unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "model/json_text.h"

namespace parvelin::serve {

using model::Json;

// Containers may nest this deep; one level more and the body is refused unread.
inline constexpr size_t kMaxRequestNesting = 128;

struct StreamOptions {
  bool include_usage = false;
};

struct ChatTemplateKwargs {
  std::optional<bool> enable_thinking;
  std::optional<std::string> reasoning_effort;
  std::optional<bool> clear_thinking;
  std::optional<bool> drop_thinking;
  std::optional<bool> preserve_thinking;
};

// Field order matters: it is the element order of the array form of the body.
struct ChatCompletionRequest {
  std::string model;  // empty accepts whatever model is served
  std::vector<Json> messages;
  std::optional<std::vector<Json>> tools;
  std::optional<Json> tool_choice;
  std::optional<bool> stream;
  std::optional<StreamOptions> stream_options;
  std::optional<float> temperature;
  std::optional<float> top_p;
  std::optional<uint64_t> max_tokens;
  std::optional<uint64_t> max_completion_tokens;
  std::optional<std::string> reasoning_effort;
  std::optional<bool> logprobs;
  std::optional<uint64_t> top_logprobs;
  std::optional<float> frequency_penalty;
  std::optional<float> presence_penalty;
  std::optional<uint64_t> seed;
  std::optional<Json> stop;
  std::optional<ChatTemplateKwargs> chat_template_kwargs;
  // Not part of the array form: kept only so that a request asking for more than one choice or
  // for structured output can be refused (null counts as absent).
  std::optional<Json> n;
  std::optional<Json> response_format;
};

enum class RequestDecodeErrorKind : uint8_t {
  kSyntax,  // not JSON: a syntax error, premature end, or nesting too deep
  kData,    // JSON that does not fit the record: wrong type, missing or repeated field, ...
};

struct RequestDecodeError {
  RequestDecodeErrorKind kind;
  // The path of the offending value when there is one and ": ", the reader's description, then
  // " at line L column C".
  std::string description;
};

// Reads one JSON value from the start of `body`; anything but white space after it is refused.
Result<ChatCompletionRequest, RequestDecodeError> decode_chat_request(std::string_view body);

}  // namespace parvelin::serve
