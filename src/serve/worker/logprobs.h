// Log-probability of a generated token and its most likely alternatives, over the logits of the
// current step (penalised, before temperature and top-p).
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "common/error.h"
#include "engine/token.h"
#include "serve/worker/generation.h"

namespace parvelin {
class NativeEngine;
}

namespace parvelin::serve {

// Raw bytes of a token id.
using TokenTextFn = std::function<std::string(int64_t)>;

// ln(sum exp(logit)) over the first min(logits, limit) logits, in f64.
Expected<double> log_softmax_normalizer(std::span<const float> logits, uint64_t limit);

Expected<LogprobEntry> compute_token_logprobs(const TokenTextFn& token_text,
                                              std::span<const float> logits, uint64_t vocab_size,
                                              TokenId token, uint64_t top_count,
                                              const std::string& token_bytes);
Expected<LogprobEntry> compute_token_logprobs(const NativeEngine& engine,
                                              std::span<const float> logits, uint64_t vocab_size,
                                              TokenId token, uint64_t top_count,
                                              const std::string& token_bytes);

// The ids of the `count` largest logits among the first `limit`, largest first under IEEE total
// order, ties to the lower id.
std::vector<TokenId> top_logit_ids(std::span<const float> logits, std::size_t limit,
                                   std::size_t count);

}  // namespace parvelin::serve
