// Routing of one token through one MoE layer on the host: rank by router score plus bias, weigh
// by the plain scores, and, where the expert cache exists and cache-aware routing may act, drop,
// substitute or replace experts that are not resident; then normalise the weights.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <utility>

#include "car/car_state.h"
#include "car/car_substitute.h"

namespace parvelin::glm52 {

inline constexpr int kMaxRouterEntries = 256;
inline constexpr int kMaxSelected = 16;

// Top-n of the scores, best first; equal scores keep the lower id first; NaN and scores of
// -1e30 or less never enter; slots nobody filled keep id -1. n is at most kMaxSelected.
void glm_route_topk(const float* scores, int32_t count, int32_t n, int32_t* ids, float* values);

// Drops non-resident slots whose weight share is below the threshold, keeping slot order.
// Returns (kept, dropped); when every slot would go, the list stays whole and kept is n.
std::pair<int32_t, int32_t> glm_drop_low_share(int32_t* ids, float* weights, int32_t n,
                                               const uint8_t* residency, int32_t map_length,
                                               float divisor, float threshold);

// The settings of the cache-aware block, read once per forward step.
struct GlmRouteSettings {
  float weight_protect = 0.35f;
  float drop_share = 0.0f;
  bool resident_only = false;

  static GlmRouteSettings read();
};

struct GlmRouteInput {
  std::span<const float> scores;  // sigmoid router output, one per expert (E <= 256)
  const float* bias = nullptr;    // exp_probs_b, E values, or none
  int32_t experts_used = 0;       // n, 1..16
  int32_t layer = 0;
  int32_t position = 0;
  float weights_scale = 1.0f;
  // The cache-aware block runs only with a CAR state (an expert cache whose CAR is enabled and
  // a position at which the step admits it).
  car::CarState* car = nullptr;
  GlmRouteSettings settings;
};

struct GlmRouting {
  std::array<int32_t, kMaxSelected> ids{};
  std::array<float, kMaxSelected> weights{};
  int32_t n = 0;
  std::array<int32_t, kMaxSelected> ranked{};  // the ranking's own choice, for frequency counts
  std::array<uint8_t, kMaxRouterEntries> residency{};  // filled by the caller before routing
  car::CarOutcome picks;
};

// Per-step counters and the once-per-step CAR token flag.
struct GlmRouteCounters {
  uint32_t dropped = 0;
  uint32_t resident_only = 0;
  bool car_counted = false;
};

// Routes one layer. False after the invalid-slot line on standard error.
bool glm_route_layer(const GlmRouteInput& in, GlmRouting& out, GlmRouteCounters& counters);

}  // namespace parvelin::glm52
