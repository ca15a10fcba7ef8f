// Next-token choice from the backend's logits: penalties applied in place and undone afterwards
// from a restore list, then greedy or temperature/top-p sampling from a seeded ChaCha stream.
#pragma once

#include <cstdint>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/error.h"
#include "engine/token.h"
#include "serve/worker/chacha_rng.h"
#include "serve/worker/sampling_params.h"

namespace parvelin::serve {

// At or below this temperature the choice is greedy.
inline constexpr float kGreedyTemperature = 1e-6f;

// (logit index, value before the change), each index at most once.
using LogitRestoreList = std::vector<std::pair<uint32_t, float>>;
// Token id -> times it was generated in this request.
using OutputCounts = std::unordered_map<TokenId, uint32_t>;

// Buffers of one sampling step, kept by the sampler so that steps over a large vocabulary do not
// allocate (and fault in) fresh memory every token.
struct SamplerWorkspace {
  std::vector<float> weights;
  std::vector<uint64_t> keys;
  std::vector<uint64_t> scratch;
};

class Sampler {
 public:
  // Keys the stream from the seed, or from the operating system's random source without one
  // ("from_entropy failed: {}" when that source fails).
  static Expected<Sampler> create(const SamplingParams& params);
  Sampler(const SamplingParams& params, const ChaChaKey& key) : params_(params), rng_(key) {}

  const SamplingParams& params() const { return params_; }
  ChaChaRng& rng() { return rng_; }
  SamplerWorkspace& workspace() { return workspace_; }

 private:
  SamplingParams params_;
  ChaChaRng rng_;
  SamplerWorkspace workspace_;
};

// Context tokens are the prompt followed by the tokens generated so far.
void apply_penalties(const Sampler& sampler, std::span<float> logits,
                     std::span<const TokenId> context, const OutputCounts& output_counts,
                     LogitRestoreList& restore);

void restore_logits(std::span<float> logits, const LogitRestoreList& restore);

// Never fails and never returns an id at or past min(logits, vocab_size) unless both are empty.
TokenId sample_token(Sampler& sampler, std::span<const float> logits, uint64_t vocab_size);

// Index of the first largest logit among the first n; NaN never wins.
TokenId greedy_token(std::span<const float> logits, std::size_t n);

}  // namespace parvelin::serve
