#include "serve/worker/sampler.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <unordered_set>

namespace parvelin::serve {
namespace {

// Probability bits (high half, complemented so that larger probabilities come first) and token
// id (low half): ascending keys are the order probability-descending, ties ascending id.
using CandidateKey = uint64_t;

CandidateKey candidate_key(float probability, std::size_t token) {
  return (static_cast<uint64_t>(~std::bit_cast<uint32_t>(probability)) << 32) | token;
}
TokenId key_token(CandidateKey key) { return static_cast<TokenId>(key); }
float key_probability(CandidateKey key) {
  return std::bit_cast<float>(~static_cast<uint32_t>(key >> 32));
}

// Largest of the first n logits, NaN ignored, never below the lowest finite value.
float max_logit(std::span<const float> logits, std::size_t n) {
  float m = std::numeric_limits<float>::lowest();
  for (std::size_t i = 0; i < n; ++i) m = logits[i] > m ? logits[i] : m;
  return m;
}

// Fills `w.keys` with the normalised probabilities in token order; false when the weights do not
// form a distribution.
bool softmax_keys(std::span<const float> logits, std::size_t n, float temperature,
                  SamplerWorkspace& w) {
  const float m = max_logit(logits, n);
  const float inverse_temperature = 1.0f / temperature;
  std::vector<float>& weights = w.weights;
  weights.resize(n);
  float sum = 0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    weights[i] = std::exp((logits[i] - m) * inverse_temperature);
    sum += weights[i];
  }
  if (!std::isfinite(sum) || !(sum > 0.0f)) return false;
  w.keys.resize(n);
  for (std::size_t i = 0; i < n; ++i) w.keys[i] = candidate_key(weights[i] / sum, i);
  return true;
}

// Probabilities are finite and non-negative, so their bit patterns order like the values and an
// LSD radix sort is exact. It is stable: keys still in token order need only the probability
// half sorted, since equal probabilities then keep ascending ids.
void sort_keys(std::vector<CandidateKey>& keys, std::vector<CandidateKey>& scratch,
               bool in_token_order) {
  constexpr int kDigitBits = 16;
  constexpr std::size_t kBuckets = std::size_t{1} << kDigitBits;
  scratch.resize(keys.size());
  for (int shift = in_token_order ? 32 : 0; shift < 64; shift += kDigitBits) {
    std::vector<std::size_t> starts(kBuckets + 1, 0);
    for (CandidateKey k : keys) ++starts[((k >> shift) & (kBuckets - 1)) + 1];
    for (std::size_t b = 1; b < starts.size(); ++b) starts[b] += starts[b - 1];
    for (CandidateKey k : keys) scratch[starts[(k >> shift) & (kBuckets - 1)]++] = k;
    keys.swap(scratch);
  }
}

// Sorts at least the entries whose mass first reaches p (all of them when it never does) and
// returns how many entries the nucleus keeps. Keys are unique, so a partial sort yields exactly
// the leading entries of the full order.
std::size_t sort_nucleus(std::vector<CandidateKey>& keys, std::vector<CandidateKey>& scratch,
                         float p) {
  // Most steps keep a few dozen tokens; flat distributions go straight to the full sort.
  for (std::size_t k : {std::size_t{64}, std::size_t{1024}}) {
    if (k >= keys.size() / 4) break;
    std::partial_sort(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(k), keys.end());
    float running = 0.0f;
    for (std::size_t i = 0; i < k; ++i) {
      running += key_probability(keys[i]);
      if (running >= p) return i + 1;
    }
  }
  sort_keys(keys, scratch, /*in_token_order=*/false);
  float running = 0.0f;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    running += key_probability(keys[i]);
    if (running >= p) return i + 1;
  }
  return keys.size();
}

// How many leading entries top_p keeps, with the keys sorted at least that far.
std::size_t sort_kept(SamplerWorkspace& w, float top_p) {
  // A NaN top_p disables the cut; otherwise it is clamped to [0, 1].
  if (std::isnan(top_p) || std::clamp(top_p, 0.0f, 1.0f) >= 1.0f) {
    sort_keys(w.keys, w.scratch, /*in_token_order=*/true);
    return w.keys.size();
  }
  return sort_nucleus(w.keys, w.scratch, std::clamp(top_p, 0.0f, 1.0f));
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
  const auto window = context.subspan(context.size() - window_len);

  std::unordered_set<TokenId> in_window;
  const bool repetition =
      p.repetition_penalty != 1.0f && p.repetition_window != 0 && !window.empty();
  if (repetition) {
    for (TokenId id : window) {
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

  SamplerWorkspace& w = sampler.workspace();
  if (!softmax_keys(logits, n, p.temperature, w)) return greedy_token(logits, n);
  const std::size_t kept_count = sort_kept(w, p.top_p);
  const std::span<const CandidateKey> kept_keys(w.keys.data(), kept_count);

  float kept = 0.0f;
  for (CandidateKey k : kept_keys) kept += key_probability(k);
  const uint32_t word = sampler.rng().next_u32();
  const float u = static_cast<float>(word >> 8) * 0x1p-24f;
  const float threshold = kept * u;
  float running = 0.0f;
  for (CandidateKey k : kept_keys) {
    running += key_probability(k);
    if (running >= threshold) return key_token(k);
  }
  return key_token(kept_keys.back());
}

}  // namespace parvelin::serve
