// The host's decisions inside a partial prefill, one layer at a time: which routed experts the
// batch needs and in which order, and, in approximate mode, the routes moved from experts that
// are not resident onto resident ones.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"
#include "engine/native_engine_error.h"

namespace parvelin::qwen35moe {

// Expert ids by score, highest first in the IEEE total order of f32, equal scores by ascending
// id; the sort is stable.
void sort_prefill_candidates(std::vector<int32_t>& ids, std::span<const float> scores);

struct PrefillProtection {
  float weight_protect = 0.3f;     // share of a token's weight that protects an expert
  uint32_t protected_experts = 4;  // most protected experts per layer
};

// The layer's routes (`ids`, experts_used per token, rewritten in place) with every route to an
// expert that is neither resident nor protected moved to a resident expert: the one with the
// token's largest router probability among those the batch already uses and the token does
// not, else among all resident ones the token does not use. Weights stay as they were. Returns
// the number of routes moved, or "freezing Qwen prefill experts failed: <reason>"
// (ExecutionFailed).
EngineResult<uint64_t> freeze_prefill_routes(std::span<int32_t> ids, std::span<const float> weights,
                                             std::span<const float> probabilities,
                                             std::span<const uint8_t> residency,
                                             uint32_t experts_used,
                                             const PrefillProtection& protection);

// The distinct experts of the layer's routes in order of first use, split by residency. An id
// outside 0 .. experts - 1 is returned as the error.
struct LayerExperts {
  std::vector<int32_t> resident;
  std::vector<int32_t> missing;
};
Result<LayerExperts, int32_t> sort_layer_experts(std::span<const int32_t> ids,
                                                 std::span<const uint8_t> residency);

}  // namespace parvelin::qwen35moe
