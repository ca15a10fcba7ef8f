// Cache-aware routing: a routed expert that is not resident may be replaced by the resident
// expert with the highest router score that is not already chosen, when an acceptance metric
// reaches the threshold. Trades exactness for fewer disk reads.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "car/car_state.h"
#include "car/residency_probe.h"

namespace parvelin::car {

inline constexpr size_t kMaxRoutedSlots = 16;

// The route of one token in one layer; the caller's arrays are rewritten in place.
struct CarRoute {
  std::span<int32_t> ids;         // chosen expert ids, length k
  std::span<float> weights;       // route weights, length k
  std::span<const float> scores;  // router score of every expert of the layer
  std::span<uint8_t> miss;        // 1 where the chosen expert is not resident
  int32_t layer = 0;
  int32_t n_experts = 0;
  int32_t candidate_limit = 0;  // candidates are experts below min(this, n_experts)
  float weight_scale = 1.0f;    // for the caller's renormalisation; not read here
  bool skip = false;
};

struct CarOutcome {
  std::array<int32_t, kMaxRoutedSlots> replaced{};  // replaced ids in slot order
  uint32_t substitutions = 0;
  uint32_t replaced_count = 0;
};

uint32_t car_substitute(CarState& state, const ResidencyProbe& probe, CarRoute& route,
                        CarOutcome& outcome);

// The acceptance metric for replacing an expert of value x by a candidate of score s.
float car_metric(std::span<const float> weights, CarMetric metric, float x, float s);

// Scales the weights to sum to |scale| (1 when scale is 0); returns the factor applied.
float renormalize_route_weights(std::span<float> weights, float scale);

}  // namespace parvelin::car
