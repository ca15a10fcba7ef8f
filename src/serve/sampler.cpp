/*
 * Chooses the next token from a row of logits. apply_penalties lowers the logits of repeated
 * tokens in place and records their old values, which restore_logits writes back afterwards.
 * sample_token picks greedily at low temperature, or draws from the temperature-scaled softmax cut
 * to the top_p nucleus using the sampler's ChaCha stream. Logits whose weights do not sum to a
 * finite positive value fall back to the greedy choice.
 */
#include "serve/sampler.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_set>

namespace parvelin::serve {
namespace {

struct Candidate {
  TokenId token;
  float probability;
};

// Largest of the first n logits, NaN ignored, never below the lowest finite value.
float max_logit(std::span<const float> logits, std::size_t n) {
  float m = std::numeric_limits<float>::lowest();
  for (std::size_t i = 0; i < n; ++i) m = logits[i] > m ? logits[i] : m;
  return m;
}

// Probabilities in token order, or empty when the weights do not form a distribution.
std::vector<Candidate> softmax_candidates(std::span<const float> logits, std::size_t n,
                                          float temperature) {
  const float m = max_logit(logits, n);
  const float inverse_temperature = 1.0f / temperature;
  std::vector<Candidate> candidates(n);
  float sum = 0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    float weight = std::exp((logits[i] - m) * inverse_temperature);
    candidates[i] = {static_cast<TokenId>(i), weight};
    sum += weight;
  }
  // A NaN or +infinity logit lands here through a NaN sum, and all logits at -infinity land here
  // through a zero sum; the caller then picks greedily.
  if (!std::isfinite(sum) || !(sum > 0.0f)) return {};
  for (auto& c : candidates) c.probability /= sum;
  return candidates;
}

// Keeps the most probable entries whose mass first reaches top_p; a NaN top_p keeps all.
void cut_to_nucleus(std::vector<Candidate>& sorted, float top_p) {
  if (std::isnan(top_p)) return;
  const float p = std::clamp(top_p, 0.0f, 1.0f);
  if (p >= 1.0f) return;
  float running = 0.0f;
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    running += sorted[i].probability;
    // With top_p 0 only the first entry is kept. With 0.5, 0.3 and 0.2 and top_p 0.7, the sum
    // reaches 0.8 at the second entry, so two are kept. If rounding keeps the sum below p, all
    // entries stay.
    if (running >= p) {
      sorted.resize(i + 1);
      return;
    }
  }
}

}  // namespace

Expected<Sampler> Sampler::create(const SamplingParams& params) {
  if (params.seed) return Sampler(params, chacha_key_from_seed(*params.seed));
  auto key = chacha_key_from_entropy();
  if (!key) return unexpected(std::move(key).error());
  return Sampler(params, *key);
}

void apply_penalties(const Sampler& sampler, std::span<float> logits,
                     std::span<const TokenId> context, const OutputCounts& output_counts,
                     LogitRestoreList& restore) {
  const SamplingParams& p = sampler.params();
  const std::size_t n = logits.size();
  restore.clear();
  const std::size_t window_len =
      static_cast<std::size_t>(std::min<uint64_t>(p.repetition_window, context.size()));
  // The window is the last repetition_window tokens of the context, or the whole context when it
  // is shorter.
  const auto window = context.subspan(context.size() - window_len);

  std::unordered_set<TokenId> in_window;
  const bool repetition =
      p.repetition_penalty != 1.0f && p.repetition_window != 0 && !window.empty();
  if (repetition) {
    for (TokenId id : window) {
      // Ids beyond the logits are skipped, and a token that appears several times in the window is
      // penalized and recorded only once.
      if (id >= n || !in_window.insert(id).second) continue;
      float& value = logits[id];
      restore.emplace_back(id, value);
      value = value > 0.0f ? value / p.repetition_penalty : value * p.repetition_penalty;
    }
  }
  if (p.frequency_penalty == 0.0f) return;
  for (const auto& [id, count] : output_counts) {
    if (id >= n || count == 0) continue;
    float& value = logits[id];
    // A token already recorded by the repetition pass keeps its first saved value, so
    // restore_logits brings back the logit from before both penalties.
    if (!in_window.contains(id)) restore.emplace_back(id, value);
    value -= p.frequency_penalty * static_cast<float>(count);
  }
}

void restore_logits(std::span<float> logits, const LogitRestoreList& restore) {
  for (const auto& [id, value] : restore) logits[id] = value;
}

TokenId greedy_token(std::span<const float> logits, std::size_t n) {
  float best = std::numeric_limits<float>::lowest();
  TokenId best_id = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (logits[i] > best) {
      best = logits[i];
      best_id = static_cast<TokenId>(i);
    }
  }
  return best_id;
}

TokenId sample_token(Sampler& sampler, std::span<const float> logits, uint64_t vocab_size) {
  const std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(logits.size(), vocab_size));
  if (n == 0) return 0;
  const SamplingParams& p = sampler.params();
  if (p.temperature <= kGreedyTemperature) return greedy_token(logits, n);

  std::vector<Candidate> candidates = softmax_candidates(logits, n, p.temperature);
  if (candidates.empty()) return greedy_token(logits, n);
  // Stable, so tokens of equal probability stay in token order.
  std::stable_sort(
      candidates.begin(), candidates.end(),
      [](const Candidate& a, const Candidate& b) { return a.probability > b.probability; });
  cut_to_nucleus(candidates, p.top_p);

  float kept = 0.0f;
  for (const auto& c : candidates) kept += c.probability;
  const uint32_t word = sampler.rng().next_u32();
  const float u = static_cast<float>(word >> 8) * 0x1p-24f;
  // The draw is made against the kept mass, not against 1. With kept 0.5, 0.3 and 0.1 (sum 0.9)
  // and u 0.7, the threshold is 0.63, first reached at the second candidate.
  const float threshold = kept * u;
  float running = 0.0f;
  for (const auto& c : candidates) {
    running += c.probability;
    if (running >= threshold) return c.token;
  }
  // Reached only when float rounding keeps the running sum under the threshold.
  return candidates.back().token;
}

}  // namespace parvelin::serve
