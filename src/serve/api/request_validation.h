// The checks that turn a decoded chat-completion request into what the handler needs, or into
// the one message it answers with 400 "invalid_request". They read the request alone (plus the
// model family and the context size) and touch no shared state.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"
#include "model/model_family.h"
#include "serve/api/chat_request.h"
#include "serve/worker/sampling_params.h"

namespace parvelin::serve {

// Stop sequences a request may give, and the longest one in bytes.
inline constexpr size_t kMaxStopSequences = 4;
inline constexpr size_t kMaxStopSequenceBytes = 1024;
// Token budget without max_tokens, and the ceiling of an explicit one (both also capped by the
// context size).
inline constexpr uint64_t kDefaultMaxTokens = 2048;
inline constexpr uint64_t kMaxCompletionTokens = 65536;

// Messages, then tools, then tool_choice; true when the tool choice is "none".
Expected<bool> validate_messages(const ChatCompletionRequest& request);

// `n` other than 1 and a `response_format` other than text: one choice of free text is all the
// engine produces, so asking for more is refused rather than silently ignored.
Expected<void> validate_unsupported_options(const ChatCompletionRequest& request);

Expected<model::RenderOptions> validate_reasoning_effort(const ChatCompletionRequest& request,
                                                         const model::ModelFamily& family);

Expected<SamplingParams> validate_sampling(const ChatCompletionRequest& request,
                                           const model::ModelFamily& family);

// The token budget; `context_size` is the engine's context window in tokens.
Expected<uint64_t> validate_max_tokens(const ChatCompletionRequest& request, uint64_t context_size);

// Up to four distinct non-empty stop texts, in first-occurrence order.
Expected<std::vector<std::string>> validate_stop(const ChatCompletionRequest& request);

}  // namespace parvelin::serve
