#include "serve/api/response_logprobs.h"

#include "model/token_text.h"

namespace parvelin::serve {
namespace {

std::string token_text(std::string_view bytes) {
  size_t incomplete_tail = 0;
  std::string text = lossy_utf8(bytes, &incomplete_tail);
  if (incomplete_tail > 0) text += "\xEF\xBF\xBD";
  return text;
}

// The end of the run of records from `start` whose texts spell `piece` exactly, or 0.
size_t run_end(const std::vector<TokenLogprob>& pending, size_t start, std::string_view piece) {
  size_t length = 0;
  size_t end = start;
  while (end < pending.size() && length < piece.size()) {
    const std::string& token = pending[end].token;
    if (piece.compare(length, token.size(), token) != 0) return 0;
    length += token.size();
    ++end;
  }
  return length == piece.size() ? end : 0;
}

}  // namespace

TokenLogprob token_logprob(const LogprobEntry& entry) {
  TokenLogprob out{token_text(entry.token), entry.logprob, entry.bytes, {}};
  out.top_logprobs.reserve(entry.top_logprobs.size());
  for (const auto& alternative : entry.top_logprobs) {
    out.top_logprobs.push_back(
        {token_text(alternative.token), alternative.logprob, alternative.bytes});
  }
  return out;
}

std::vector<TokenLogprob> attribute_logprobs(std::vector<TokenLogprob>& pending,
                                             std::string_view piece) {
  if (piece.empty()) return {};
  for (size_t start = 0; start < pending.size(); ++start) {
    const size_t end = run_end(pending, start, piece);
    if (end == 0) continue;
    std::vector<TokenLogprob> run(std::make_move_iterator(pending.begin() + start),
                                  std::make_move_iterator(pending.begin() + end));
    pending.erase(pending.begin(), pending.begin() + end);
    return run;
  }
  return {};
}

}  // namespace parvelin::serve
