#include "bench/measured_run.h"

#include <cmath>

namespace parvelin::bench {

Expected<TokenId> greedy_token(const std::vector<float>& logits) {
  std::optional<size_t> best;
  for (size_t i = 0; i < logits.size(); ++i) {
    if (!std::isfinite(logits[i])) continue;
    if (!best || logits[i] > logits[*best]) best = i;
  }
  if (!best) return fail("all logits are non-finite");
  if (*best > 2147483647u) return fail("sampled token id exceeds i32");
  return static_cast<TokenId>(*best);
}

}  // namespace parvelin::bench
