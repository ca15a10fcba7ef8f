/*
 * Computes the log-probability of a generated token and its most likely alternatives from one
 * step's logits. log_softmax_normalizer gives the log of the softmax denominator in double
 * precision, and top_logit_ids picks the best ids by a bit-level total order.
 * compute_token_logprobs first checks the token against min(logits, vocab_size), then subtracts
 * the normalizer from each chosen logit and fetches each alternative's text through the callback.
 * The engine overload only wraps engine.token_text.
 */
#include "serve/worker/logprobs.h"

#include <bit>
#include <cmath>
#include <limits>

#include "engine/native_engine.h"

namespace parvelin::serve {
namespace {

// A signed key whose order is the IEEE total order of the floats.
int32_t total_order_key(float value) {
  auto bits = std::bit_cast<int32_t>(value);
  // A negative float has its sign bit set, so the arithmetic shift gives all ones and the XOR
  // flips every bit but the sign; more negative values then get smaller keys. Non-negative bits
  // are unchanged, so -0.0 maps to -1, below the 0 of +0.0.
  return bits ^ static_cast<int32_t>(static_cast<uint32_t>(bits >> 31) >> 1);
}

}  // namespace

Expected<double> log_softmax_normalizer(std::span<const float> logits, uint64_t limit) {
  const auto k = static_cast<std::size_t>(std::min<uint64_t>(logits.size(), limit));
  if (k == 0) return fail("empty logits");
  float m = -std::numeric_limits<float>::infinity();
  // NaN compares false and is skipped; if every logit is -inf or NaN, m stays -inf and the check
  // below fails.
  for (std::size_t i = 0; i < k; ++i) m = logits[i] > m ? logits[i] : m;
  if (!std::isfinite(m)) return fail("non-finite logits");
  double sum = 0.0;
  // Subtracting the maximum keeps the largest term at exactly 1, so the exponentials cannot
  // overflow; a NaN logit still makes the sum NaN.
  for (std::size_t i = 0; i < k; ++i) sum += std::exp(static_cast<double>(logits[i] - m));
  if (!std::isfinite(sum) || !(sum > 0.0)) return fail("invalid logit normalizer");
  // For logits {2, 0}: m=2, sum=1+e^-2≈1.1353, ln≈0.1269, so the normalizer is ≈2.1269 and token 0
  // gets ≈-0.1269.
  return std::log(sum) + static_cast<double>(m);
}

std::vector<TokenId> top_logit_ids(std::span<const float> logits, std::size_t limit,
                                   std::size_t count) {
  // Kept sorted by key descending; a later index only enters on a strictly larger key, so equal
  // keys stay in ascending id order.
  std::vector<std::pair<int32_t, TokenId>> top;
  top.reserve(count + 1);
  const std::size_t n = std::min(limit, logits.size());
  // With count 0 the loop never runs and the result is empty.
  for (std::size_t i = 0; i < n && count > 0; ++i) {
    const int32_t key = total_order_key(logits[i]);
    if (top.size() == count) {
      // When the list is full, a key no larger than the smallest kept one is skipped, so an equal
      // key never displaces a lower id.
      if (key <= top.back().first) continue;
      top.pop_back();
    }
    auto at = top.end();
    while (at != top.begin() && std::prev(at)->first < key) --at;
    top.insert(at, {key, static_cast<TokenId>(i)});
  }
  std::vector<TokenId> ids;
  ids.reserve(top.size());
  for (const auto& [key, id] : top) ids.push_back(id);
  return ids;
}

Expected<LogprobEntry> compute_token_logprobs(const TokenTextFn& token_text,
                                              std::span<const float> logits, uint64_t vocab_size,
                                              TokenId token, uint64_t top_count,
                                              const std::string& token_bytes) {
  const uint64_t limit = std::min<uint64_t>(logits.size(), vocab_size);
  if (token >= limit) {
    return fail("generated token " + std::to_string(token) + " is outside logits length " +
                std::to_string(limit));
  }
  auto normalizer = log_softmax_normalizer(logits, limit);
  if (!normalizer) return unexpected(std::move(normalizer).error());

  // The token's own entry uses token_bytes for both text fields, and its log-probability is its
  // logit minus the normalizer.
  LogprobEntry entry{
      token_bytes, token_bytes, static_cast<double>(logits[token]) - *normalizer, {}};
  const auto count = static_cast<std::size_t>(std::min<uint64_t>(top_count, limit));
  for (TokenId id : top_logit_ids(logits, static_cast<std::size_t>(limit), count)) {
    // The generated token may also appear among these alternatives, with text from the callback
    // rather than token_bytes.
    std::string text = token_text(id);
    entry.top_logprobs.push_back({text, text, static_cast<double>(logits[id]) - *normalizer});
  }
  return entry;
}

Expected<LogprobEntry> compute_token_logprobs(const NativeEngine& engine,
                                              std::span<const float> logits, uint64_t vocab_size,
                                              TokenId token, uint64_t top_count,
                                              const std::string& token_bytes) {
  return compute_token_logprobs([&engine](int64_t id) { return engine.token_text(id); }, logits,
                                vocab_size, token, top_count, token_bytes);
}

}  // namespace parvelin::serve
