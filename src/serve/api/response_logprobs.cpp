#include "serve/api/response_logprobs.h"

#include "common/text.h"

namespace parvelin::serve {
namespace {

// The end of the run of records from `start` whose bytes spell `piece`, or 0. Runs are matched by
// their bytes, read as the output assembler reads them (ill-formed or cut sequences as U+FFFD),
// because a token may hold part of a character: its own text is then only a replacement
// character, while the piece holds the character that it and its neighbours make up.
size_t run_end(const std::vector<TokenLogprob>& pending, size_t start, std::string_view piece) {
  std::string bytes;
  size_t matched = 0;
  for (size_t end = start; end < pending.size(); ++end) {
    bytes += pending[end].bytes;
    size_t cut = 0;
    // Later bytes can change only the cut tail, never the characters before it.
    const std::string complete = lossy_utf8(bytes, &cut);
    if (!piece.starts_with(complete)) break;
    if (lossy_utf8(bytes) != piece) {
      if (matched != 0) break;
      continue;
    }
    matched = end + 1;
    // A run that ends inside a character also takes the records that continue it: a character
    // cut at the end shows as one U+FFFD however many of its bytes arrived.
    if (cut == 0) break;
  }
  return matched;
}

}  // namespace

TokenLogprob token_logprob(const LogprobEntry& entry) {
  TokenLogprob out{lossy_utf8(entry.token), entry.logprob, entry.bytes, {}};
  out.top_logprobs.reserve(entry.top_logprobs.size());
  for (const auto& alternative : entry.top_logprobs) {
    out.top_logprobs.push_back(
        {lossy_utf8(alternative.token), alternative.logprob, alternative.bytes});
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
