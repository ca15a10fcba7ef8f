/*
 * Rewrites the expert routes of a prefill chunk against a residency map. fix_prefill_routes runs
 * first on each token: it sorts the route heaviest first, drops slots past the budget and replaces
 * non-resident experts unless their share of the token's weight reaches the threshold.
 * normalize_route_weights can then rescale that token's weights. protect_prefill_routes works on
 * the whole chunk after that: it keeps a few non-resident experts and folds the other non-resident
 * routes onto resident experts the chunk already uses.
 */
#include "backends/deepseek4/prefill_routing.h"

#include <algorithm>
#include <utility>

#include "backends/common/prefill_route_picks.h"

namespace parvelin::deepseek4 {
namespace {

constexpr int32_t kMaxRoute = 16;
// The floor keeps weight / total finite when no weight of a route is positive.
constexpr float kTinyTotal = 1e-9f;
constexpr float kMinWeightSum = 0x1p-14f;

float positive_sum(const float* weights, int32_t n) {
  // A route with no positive weight sums to -0, which every caller replaces with its floor.
  float sum = -0.0f;
  for (int32_t i = 0; i < n; ++i) {
    if (weights[i] > 0.0f) sum += weights[i];
  }
  return sum;
}

}  // namespace

int32_t fix_prefill_routes(const uint8_t* resident, int32_t map_length, const float* scores,
                           int32_t score_count, int32_t* ids, int32_t route_length,
                           float threshold, float* weights, int32_t weight_count,
                           int32_t budget) {
  if (route_length <= 0 || route_length > kMaxRoute || score_count < map_length ||
      weight_count != route_length) {
    return 0;
  }
  // Shares are taken against this total of the positive weights. Sorting does not change it.
  const float total = std::max(positive_sum(weights, route_length), kTinyTotal);
  // Sorts in place by weight, largest first, and moves each id with its weight; equal weights are
  // never swapped. Example: weights {0.1, 0.5, 0.3} become {0.5, 0.3, 0.1}.
  for (int32_t j = 0; j < route_length; ++j) {
    for (int32_t i = j + 1; i < route_length; ++i) {
      if (weights[i] > weights[j]) {
        std::swap(weights[i], weights[j]);
        std::swap(ids[i], ids[j]);
      }
    }
  }
  // Example: budget 6 on an 8-slot route keeps slots 0 to 5; budget 0 keeps only the heaviest
  // slot.
  const int32_t keep = budget == 0 ? 1 : std::min(budget, route_length);
  auto is_resident = [&](int32_t c) { return c >= 0 && c < map_length && resident[c] != 0; };
  int32_t kept = 0;
  for (int32_t s = 0; s < route_length; ++s) {
    if (s >= keep) {
      ids[s] = -1;
      weights[s] = 0.0f;
      continue;
    }
    if (is_resident(ids[s])) continue;
    // Example: threshold 0.3 and weight 0.4 of total 1.0 gives share 0.4, so the non-resident slot
    // stays and is counted.
    if (ids[s] >= 0 && threshold > 0.0f && weights[s] / total >= threshold) {
      ++kept;
      continue;
    }
    const int32_t c =
        backends::best_route_candidate(scores, map_length, ids, route_length, is_resident);
    ids[s] = c;
    // When no resident replacement exists, the slot is left at id -1 with weight 0.
    if (c < 0) weights[s] = 0.0f;
  }
  return kept;
}

void normalize_route_weights(float* weights, int32_t n, float target) {
  // Example: weights {0.2, 0.3} with target 1.5 give factor 3, so the weights become {0.6, 0.9}.
  const float factor = target / std::max(positive_sum(weights, n), kMinWeightSum);
  for (int32_t i = 0; i < n; ++i) weights[i] *= factor;
}

ProtectionCounts protect_prefill_routes(const uint8_t* resident, const float* scores, int32_t* ids,
                                        const float* weights, int32_t n, int32_t used,
                                        int32_t experts, int32_t protect) {
  ProtectionCounts counts;
  backends::ExpertFlags used_resident{}, candidates{}, protect_flags{};
  backends::ExpertShares best_share{};
  auto in_range = [&](int32_t id) { return id >= 0 && id < experts; };
  // First pass: collects the distinct resident experts the chunk uses, and each non-resident
  // expert's largest share in any token's route.
  for (int32_t t = 0; t < n; ++t) {
    const int32_t* route = ids + size_t(t) * size_t(used);
    const float* w = weights + size_t(t) * size_t(used);
    const float total = std::max(positive_sum(w, used), kTinyTotal);
    for (int32_t s = 0; s < used; ++s) {
      const int32_t id = route[s];
      if (!in_range(id)) continue;
      if (resident[id] != 0) {
        if (!used_resident[size_t(id)]) ++counts.resident_unique;
        used_resident[size_t(id)] = true;
      } else {
        if (!candidates[size_t(id)]) ++counts.candidates;
        candidates[size_t(id)] = true;
        best_share[size_t(id)] = std::max(best_share[size_t(id)], w[s] / total);
      }
    }
  }
  counts.protected_count =
      backends::pick_protected_experts(protect_flags, candidates, best_share, protect, experts);
  // Replacements are limited to resident experts that some token of the chunk already routes to.
  auto allowed = [&](int32_t c) { return used_resident[size_t(c)]; };
  for (int32_t t = 0; t < n; ++t) {
    int32_t* route = ids + size_t(t) * size_t(used);
    const float* token_scores = scores + size_t(t) * size_t(experts);
    for (int32_t s = 0; s < used; ++s) {
      const int32_t id = route[s];
      if (!in_range(id) || resident[id] != 0) continue;
      if (protect_flags[size_t(id)]) {
        ++counts.nvme_picks;
        continue;
      }
      const int32_t c = backends::best_route_candidate(token_scores, experts, route, used, allowed);
      // With no allowed candidate, the route keeps its non-resident expert.
      if (c >= 0) route[s] = c;
    }
  }
  return counts;
}

}  // namespace parvelin::deepseek4
