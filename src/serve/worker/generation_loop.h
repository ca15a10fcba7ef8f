// One chat-completion request on the engine worker thread: prompt encoding, admission, reuse of the
// prefix the backend session still holds, prefill, then token-by-token decoding with penalties,
// stop handling and log-probabilities, streamed to the handler as generation events.
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/native_engine.h"
#include "serve/worker/generation.h"
#include "engine/segment_cache.h"
#include "engine/prompt_encoding.h"

namespace parvelin::serve {

// What the backend session holds: every token fed since its last reset and the logits after the
// last of them (penalties undone). Kept from one request to the next.
struct SessionPrefix {
  std::vector<TokenId> tokens;
  std::optional<std::vector<float>> logits;
  bool valid = false;

  void clear();
  // Leading tokens shared with `prompt`; 0 when the prefix is not valid.
  std::size_t common_prefix_length(const std::vector<TokenId>& prompt) const;
};

namespace outcome {
struct Finished {
  FinishReason reason = FinishReason::Eos;
};
struct Failed {
  std::string error;
};
struct Shutdown {};
struct ClientDisconnected {};
}  // namespace outcome

using GenerationOutcome = std::variant<outcome::Finished, outcome::Failed, outcome::Shutdown,
                                       outcome::ClientDisconnected>;

// "eos", "length", "error", "shutdown" or "client_disconnected".
std::string_view outcome_summary(const GenerationOutcome& outcome);

// The worker's long-lived state that a request reads and updates.
struct WorkerSession {
  NativeEngine& engine;
  const SpecialTokenList& specials;
  SegmentCache& segments;
  SessionPrefix& prefix;
  const std::vector<TokenId>& stop_token_ids;
  WorkerCounters* counters = nullptr;
};

// Every result leaves through the request's admission reply, its event channel and the log.
void generate(WorkerSession session, GenerationRequest request,
              const std::atomic<bool>& shutting_down);

// The log line of a request that ended before decoding began.
void log_generation_outcome(const std::string& request_id, const GenerationOutcome& outcome);

}  // namespace parvelin::serve
