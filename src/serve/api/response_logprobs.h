// Log-probabilities in responses: the sampler's records turned into response text, and each
// emitted piece of text matched to the run of token records that spells it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "serve/api/chat_response.h"
#include "serve/worker/generation.h"

namespace parvelin::serve {

// Token texts become UTF-8 with each ill-formed or truncated sequence replaced by U+FFFD; the
// raw bytes are kept in `bytes`.
TokenLogprob token_logprob(const LogprobEntry& entry);

// The records of one request that no piece of text has taken yet.
struct PendingLogprobs {
  std::vector<TokenLogprob> records;
  // The bytes of the last taken record that its piece did not show: a piece may end inside a
  // token, before the start of a character or before white space the assembler holds back.
  std::string unshown;
};

// The records that make up `piece`, read from their bytes as the output assembler reads them
// (ill-formed or cut sequences as U+FFFD): the first run that begins with the piece, trying first
// the bytes left unshown and then each record in turn. Every record the piece reaches is taken,
// and the piece may end inside the run's last record only when no record follows it. Records
// before the run, and unshown bytes it does not continue, are discarded. Without such a run (or
// for an empty piece) nothing is taken and nothing removed.
std::vector<TokenLogprob> attribute_logprobs(PendingLogprobs& pending, std::string_view piece);

}  // namespace parvelin::serve
