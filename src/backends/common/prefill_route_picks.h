// The choices the batched prefills of GLM-5.2 and DeepSeek-4 make alike when they rewrite a
// chunk's routes: which expert takes a slot, which missing experts are protected (read from
// storage), and the distinct experts of a chunk.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

namespace parvelin::backends {

inline constexpr int kRouteTable = 256;  // entries of every per-expert table
inline constexpr float kNoCandidateScore = -1e30f;

using ExpertFlags = std::array<bool, kRouteTable>;
using ExpertShares = std::array<float, kRouteTable>;

inline bool route_contains(int32_t id, const int32_t* ids, int32_t count) {
  return std::find(ids, ids + count, id) != ids + count;
}

// The allowed expert outside the token's route with the highest router score; a strictly higher
// score wins, so the lowest id wins a tie. -1 when there is none.
template <class Allowed>
int32_t best_route_candidate(const float* scores, int32_t experts, const int32_t* route,
                             int32_t used, Allowed allowed) {
  int32_t best = -1;
  float best_score = kNoCandidateScore;
  for (int32_t c = 0; c < experts; ++c) {
    if (!allowed(c) || route_contains(c, route, used)) continue;
    if (scores[c] > best_score) {
      best_score = scores[c];
      best = c;
    }
  }
  return best;
}

// Protects up to `count` candidates, each time the unprotected candidate with the greatest best
// share above -1 (the lowest id on a tie), among the first `experts` entries. Returns how many
// were protected.
int32_t pick_protected_experts(ExpertFlags& protect, const ExpertFlags& candidates,
                               const ExpertShares& best_share, int32_t count,
                               int32_t experts = kRouteTable);

// The distinct non-negative ids in order of first appearance, at most 256: a 257th distinct id
// ends the scan. Returns how many were written to `out`.
int32_t collect_route_experts(const int32_t* ids, size_t count,
                              std::array<int32_t, kRouteTable>& out);

}  // namespace parvelin::backends
