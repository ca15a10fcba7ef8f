// The approximate-mode rewriting of a DeepSeek-4 prefill chunk's routes: non-resident experts
// give way to the best-scoring resident ones unless they carry a large share of the token's
// weight, and of those kept, only the few with the largest shares over the chunk are read from
// storage; the other routes fold onto resident experts the chunk already uses.
#pragma once

#include <cstdint>

namespace parvelin::deepseek4 {

// Rewrites one token's route (ids and weights, `route_length` slots, heaviest first afterwards)
// against the residency map. Slots past the keep budget (route length when 0 < budget, 1 for
// budget 0) and slots without a resident replacement get id -1 and weight 0. Returns the number
// of non-resident slots kept because weight / total >= threshold (threshold > 0). Changes nothing
// and returns 0 when the route length is 0 or above 16, the score count is below the map length,
// or the weight count differs from the route length.
int32_t fix_prefill_routes(const uint8_t* resident, int32_t map_length, const float* scores,
                           int32_t score_count, int32_t* ids, int32_t route_length,
                           float threshold, float* weights, int32_t weight_count, int32_t budget);

// Every weight x target / max(sum of the positive weights, 2^-14).
void normalize_route_weights(float* weights, int32_t n, float target);

struct ProtectionCounts {
  int32_t resident_unique = 0;  // distinct resident experts the chunk uses
  int32_t protected_count = 0;
  int32_t candidates = 0;  // distinct non-resident experts the chunk uses
  int32_t nvme_picks = 0;  // routes left on protected non-resident experts
};

// After every token's route was fixed: protects up to `protect` non-resident experts by their best
// weight share over the chunk, and moves every other non-resident route to the best-scoring
// resident expert the chunk already uses outside the token's route (unchanged when there is
// none). Weights are not touched. `scores` holds n x experts, `ids`/`weights` n x used.
ProtectionCounts protect_prefill_routes(const uint8_t* resident, const float* scores, int32_t* ids,
                                        const float* weights, int32_t n, int32_t used,
                                        int32_t experts, int32_t protect);

}  // namespace parvelin::deepseek4
