// Log-probabilities in responses: the sampler's records turned into response text, and each
// emitted piece of text matched to the run of token records that spells it.
#pragma once

#include <string_view>
#include <vector>

#include "serve/api/chat_response.h"
#include "serve/worker/generation.h"

namespace parvelin::serve {

// Token texts become UTF-8 with each ill-formed or truncated sequence replaced by U+FFFD; the
// raw bytes are kept in `bytes`.
TokenLogprob token_logprob(const LogprobEntry& entry);

// The records that make up `piece`: the first run of consecutive pending records whose bytes
// concatenate to exactly the piece (ill-formed or cut sequences read as U+FFFD). They are moved
// out, and the records before them discarded. Without such a run (or for an empty piece) nothing is
// taken and nothing removed.
std::vector<TokenLogprob> attribute_logprobs(std::vector<TokenLogprob>& pending,
                                             std::string_view piece);

}  // namespace parvelin::serve
