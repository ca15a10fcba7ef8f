// The records between the HTTP handlers and the engine worker: the queued request, the worker's
// admission answer and the events it sends back for one request.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/token.h"
#include "serve/worker/channel.h"
#include "serve/worker/sampling_params.h"

namespace parvelin::serve {

// Capacity of a request's event channel.
inline constexpr std::size_t kEventChannelCapacity = 64;

// Token texts are raw bytes, not necessarily valid UTF-8 on their own.
struct LogprobAlternative {
  std::string token;
  std::string bytes;
  double logprob = 0.0;
};

struct LogprobEntry {
  std::string token;
  std::string bytes;
  double logprob = 0.0;
  // Most likely first.
  std::vector<LogprobAlternative> top_logprobs;
};

struct TokenRecord {
  // Cut short when a stop sequence begins inside the token.
  std::string text;
  std::optional<LogprobEntry> logprob;
  TokenId token = 0;
};

enum class FinishReason : uint8_t { Eos = 0, Length = 1 };

// "Eos" / "Length".
std::string_view finish_reason_debug(FinishReason reason);
// "eos" / "length", as logs write it.
std::string_view finish_reason_log(FinishReason reason);

namespace event {
struct PromptTokens {
  uint32_t count = 0;
};
struct Token {
  TokenRecord record;
};
struct Finished {
  FinishReason reason = FinishReason::Eos;
};
struct Error {
  std::string message;
};
}  // namespace event

// At most one PromptTokens, then Tokens, then at most one terminal Finished or Error.
using GenerationEvent =
    std::variant<event::PromptTokens, event::Token, event::Finished, event::Error>;

bool is_terminal(const GenerationEvent& event);

// Ok carries the prompt token count, Err the rejection text.
struct Admission {
  static Admission ok(uint64_t prompt_tokens) { return {prompt_tokens, std::nullopt}; }
  static Admission rejected(std::string message) { return {0, std::move(message)}; }

  bool is_ok() const { return !error.has_value(); }

  uint64_t prompt_tokens = 0;
  std::optional<std::string> error;
};

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

inline CancelFlag new_cancel_flag() { return std::make_shared<std::atomic<bool>>(false); }

struct GenerationRequest {
  std::string request_id;
  std::string prompt;
  // 0 to 4 distinct non-empty texts, in request order.
  std::vector<std::string> stop;
  SamplingParams sampling;
  // At least 1; the worker may lower it to the room left in the context.
  uint64_t max_tokens = 1;
  bool logprobs = false;
  uint64_t top_logprobs = 0;
  std::chrono::steady_clock::time_point received_at;
  std::chrono::steady_clock::time_point enqueued_at;
  CancelFlag cancel = new_cancel_flag();
  Sender<GenerationEvent> events;
  OneshotSender<Admission> admission;
};

// What the worker did with the requests it took from its queue.
struct WorkerCounters {
  // Begun: encoded, then refused at admission or generated.
  std::atomic<uint64_t> started{0};
  // Dropped unbegun because their client had already gone.
  std::atomic<uint64_t> skipped{0};
};

// The item of the worker's request queue.
struct ShutdownMessage {};
using WorkerMessage = std::variant<GenerationRequest, ShutdownMessage>;

// The handler's ends of a new request's channels.
struct RequestChannels {
  Receiver<GenerationEvent> events;
  OneshotReceiver<Admission> admission;
};

// Gives `request` fresh event and admission channels and returns their receiving ends.
RequestChannels attach_channels(GenerationRequest& request);

}  // namespace parvelin::serve
