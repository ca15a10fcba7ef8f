// The host's choices inside a partial prefill: the order of a layer's experts, and the routes moved
// onto resident experts in approximate mode.
#include "backends/qwen35moe/qwen_prefill_routes.h"

#include <algorithm>
#include <bit>
#include <limits>

namespace parvelin::qwen35moe {
namespace {

// A key whose signed order is the IEEE total order of the float.
int32_t total_order_key(float value) {
  // Negative floats have the sign bit set, so flipping their other 31 bits reverses their order.
  // -0.0f (0x80000000) becomes -1, just below +0.0f at 0, and a more negative value gets a smaller
  // key.
  const auto bits = std::bit_cast<int32_t>(value);
  return bits < 0 ? bits ^ 0x7FFFFFFF : bits;
}

bool uses(std::span<const int32_t> token_ids, int32_t expert) {
  return std::find(token_ids.begin(), token_ids.end(), expert) != token_ids.end();
}

// The resident expert the token does not use with its largest router probability, among those
// `allowed` says; -1 when there is none. A tie keeps the lower id.
int32_t best_replacement(std::span<const int32_t> token_ids, std::span<const float> probabilities,
                         std::span<const uint8_t> residency, const std::vector<uint8_t>* allowed) {
  // The strict > keeps the first, lowest id on a tie. An expert whose probability is -infinity or
  // NaN is never chosen.
  int32_t best = -1;
  float best_probability = -std::numeric_limits<float>::infinity();
  for (size_t e = 0; e < residency.size(); ++e) {
    const auto expert = static_cast<int32_t>(e);
    if (residency[e] != 1 || (allowed != nullptr && (*allowed)[e] == 0) ||
        uses(token_ids, expert)) {
      continue;
    }
    if (probabilities[e] > best_probability) {
      best = expert;
      best_probability = probabilities[e];
    }
  }
  return best;
}

Unexpected<NativeEngineError> freeze_failed(const std::string& reason) {
  return engine_fail(NativeErrorKind::ExecutionFailed,
                     "freezing Qwen prefill experts failed: " + reason);
}

}  // namespace

void sort_prefill_candidates(std::vector<int32_t>& ids, std::span<const float> scores) {
  // Comparing integer keys rather than floats gives NaN scores a fixed place in the order, so the
  // comparator stays consistent.
  std::stable_sort(ids.begin(), ids.end(), [&](int32_t a, int32_t b) {
    const int32_t ka = total_order_key(scores[static_cast<size_t>(a)]);
    const int32_t kb = total_order_key(scores[static_cast<size_t>(b)]);
    return ka != kb ? ka > kb : a < b;
  });
}

EngineResult<uint64_t> freeze_prefill_routes(std::span<int32_t> ids, std::span<const float> weights,
                                             std::span<const float> probabilities,
                                             std::span<const uint8_t> residency,
                                             uint32_t experts_used,
                                             const PrefillProtection& protection) {
  // Works in two passes. The first validates every route and marks the resident experts the batch
  // already routes to. For each non-resident route it adds the route's share of its token's
  // clamped-positive weight to that expert's score, and a share reaching the threshold makes the
  // expert heavy. Up to cap heavy experts, ranked by score, are protected. The second pass moves
  // every route whose expert is neither resident nor protected.
  const size_t experts = residency.size();
  const size_t k = experts_used;
  const size_t tokens = k == 0 ? 0 : ids.size() / k;
  const float threshold = std::clamp(protection.weight_protect, 0.0f, 1.0f);
  const size_t cap = std::min<size_t>(protection.protected_experts, experts);

  std::vector<uint8_t> routed_resident(experts, 0);
  std::vector<float> score(experts, 0.0f);
  std::vector<uint8_t> heavy(experts, 0);
  for (size_t t = 0; t < tokens; ++t) {
    float sum = 0.0f;
    for (size_t j = 0; j < k; ++j) sum += std::max(weights[t * k + j], 0.0f);
    // The floor at the smallest normal float keeps the division finite when all of a token's
    // weights are zero or negative; each share is then 0.
    sum = std::max(sum, std::numeric_limits<float>::min());
    for (size_t j = 0; j < k; ++j) {
      const int32_t id = ids[t * k + j];
      if (id < 0 || static_cast<size_t>(id) >= experts) {
        return freeze_failed("invalid selected expert " + std::to_string(id));
      }
      const auto e = static_cast<size_t>(id);
      if (residency[e] == 1) {
        routed_resident[e] = 1;
        continue;
      }
      const float share = std::max(weights[t * k + j], 0.0f) / sum;
      score[e] += share;
      // With weights 0.5, 0.3, 0.2 and threshold 0.3, the first two experts become heavy if not
      // resident, because >= counts a share equal to the threshold. A threshold of 0 protects
      // nothing.
      if (threshold > 0.0f && share >= threshold) heavy[e] = 1;
    }
  }
  std::vector<int32_t> candidates;
  for (size_t e = 0; e < experts; ++e) {
    if (heavy[e] != 0) candidates.push_back(static_cast<int32_t>(e));
  }
  sort_prefill_candidates(candidates, score);
  std::vector<uint8_t> protected_expert(experts, 0);
  for (size_t i = 0; i < std::min(cap, candidates.size()); ++i) {
    protected_expert[static_cast<size_t>(candidates[i])] = 1;
  }

  uint64_t substitutions = 0;
  for (size_t t = 0; t < tokens; ++t) {
    const std::span<int32_t> token_ids = ids.subspan(t * k, k);
    const std::span<const float> token_probabilities = probabilities.subspan(t * experts, experts);
    for (size_t j = 0; j < k; ++j) {
      const auto e = static_cast<size_t>(token_ids[j]);
      // Every id was range-checked in the first pass, so e lies within residency.
      if (residency[e] == 1 || protected_expert[e] != 0) continue;
      // Preferring experts the batch already routes to keeps the layer's set of distinct experts
      // from growing; the fallback takes any resident expert. Candidates the token already uses
      // are skipped, so a token never gets the same expert twice.
      int32_t replacement =
          best_replacement(token_ids, token_probabilities, residency, &routed_resident);
      if (replacement < 0) {
        replacement = best_replacement(token_ids, token_probabilities, residency, nullptr);
      }
      if (replacement < 0) {
        return freeze_failed("no resident expert is available for protected prefill");
      }
      token_ids[j] = replacement;
      // Marked here so that later tokens prefer this replacement as well.
      routed_resident[static_cast<size_t>(replacement)] = 1;
      ++substitutions;
    }
  }
  return substitutions;
}

Result<LayerExperts, int32_t> sort_layer_experts(std::span<const int32_t> ids,
                                                 std::span<const uint8_t> residency) {
  // Duplicates are dropped through seen, so each expert is leased or uploaded once per layer
  // however many tokens route to it. Only a residency value of 1 counts as resident.
  LayerExperts out;
  std::vector<uint8_t> seen(residency.size(), 0);
  for (int32_t id : ids) {
    if (id < 0 || static_cast<size_t>(id) >= residency.size()) return unexpected(id);
    const auto e = static_cast<size_t>(id);
    if (seen[e] != 0) continue;
    seen[e] = 1;
    (residency[e] == 1 ? out.resident : out.missing).push_back(id);
  }
  return out;
}

}  // namespace parvelin::qwen35moe
