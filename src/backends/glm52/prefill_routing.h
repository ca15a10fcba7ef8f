// Host routing of one MoE layer for every token of a prefill chunk: top-k by biased score,
// weights from the plain scores, and, in the approximate mode, substitution of experts that are
// not resident by resident (or already chosen) ones, with a protection pass that lets the
// heaviest few missing experts load; then the expert-row tables of the grouped expert call.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace parvelin::glm52 {

inline constexpr int kPrefillRouteEntries = 256;
// The least sum of a token's chosen scores that its weights are scaled by; below it they are 0.
inline constexpr float kPrefillRouteMinSum = 1e-9f;

struct PrefillRouteSettings {
  bool approximate = false;
  float weight_protect = 0.3f;  // share of a token's weight sum that keeps a missing expert
  int32_t protect_experts = 4;  // missing experts per layer the protection pass may keep
};

struct PrefillRouteInput {
  std::span<const float> scores;  // n x experts sigmoid router outputs
  const float* bias = nullptr;    // exp_probs_b, or none
  int32_t tokens = 0;
  int32_t experts = 0;  // E <= 256
  int32_t used = 0;     // K, 1..16
  float weights_scale = 1.0f;
  std::array<bool, kPrefillRouteEntries> resident{};
  PrefillRouteSettings settings;
};

// Where a top-k slot had no finite score.
struct PrefillRouteFault {
  int32_t token = 0, slot = 0, id = 0;
  float score = 0.0f;
};

struct PrefillRouting {
  std::vector<int32_t> selected;  // n x K expert ids
  std::vector<float> weights;     // n x K combine weights
  int64_t substitutions = 0;
};

// Routes the layer; false with the fault filled when a slot had no finite score.
bool glm_prefill_route(const PrefillRouteInput& in, PrefillRouting& out, PrefillRouteFault& fault);

// The grouped form of a routing: unique experts in order of first appearance, and rows grouped
// by expert (token order within a group) with exclusive offsets.
struct PrefillExpertRows {
  std::vector<int32_t> unique;   // expert ids
  std::vector<int32_t> counts;   // rows per unique expert
  std::vector<int32_t> offsets;  // unique.size() + 1 entries, the last the row total
  std::vector<int32_t> row_tokens;
  std::vector<float> row_weights;
};

PrefillExpertRows glm_prefill_expert_rows(std::span<const int32_t> selected,
                                          std::span<const float> weights, int32_t tokens,
                                          int32_t used);

}  // namespace parvelin::glm52
