#include "car/car_substitute.h"

#include <algorithm>
#include <cmath>

namespace parvelin::car {
namespace {

constexpr float kMinSum = 1.0f / 16384.0f;  // 2^-14

float sum(std::span<const float> values) {
  float total = 0.0f;
  for (float v : values) total += v;
  return total;
}

bool invalid_id(int32_t id, const CarRoute& route) {
  return id < 0 || id >= route.n_experts || id >= route.candidate_limit;
}

bool suppressed_by_schedule(const CarState& state) {
  if (state.warmup >= 1 && state.tokens <= static_cast<uint64_t>(state.warmup)) return true;
  if (state.refresh_period > 0 && state.warmup >= 0 &&
      state.tokens > static_cast<uint64_t>(state.warmup)) {
    const uint64_t r = (state.tokens - static_cast<uint64_t>(state.warmup)) %
                       static_cast<uint64_t>(state.refresh_period);
    // A negative window sign-extends to a huge unsigned value: every such token is skipped.
    if (r < static_cast<uint64_t>(static_cast<int64_t>(state.refresh_window))) return true;
  }
  return false;
}

bool already_chosen(int32_t j, std::span<const int32_t> ids) {
  return std::any_of(ids.begin(), ids.end(), [j](int32_t id) { return id >= 0 && id == j; });
}

// The resident, not yet chosen expert with the highest positive score; -1 when none.
int32_t best_candidate(const ResidencyProbe& probe, const CarRoute& route, int32_t limit,
                       float& best_score) {
  int32_t best = -1;
  best_score = -1.0f;
  for (int32_t j = 0; j < limit; ++j) {
    const float score = route.scores[static_cast<size_t>(j)];
    if (!(score > 0.0f) || already_chosen(j, route.ids)) continue;
    if (probe.is_resident(route.layer, j) && score > best_score) {
      best = j;
      best_score = score;
    }
  }
  return best;
}

}  // namespace

float car_metric(std::span<const float> weights, CarMetric metric, float x, float s) {
  if (metric == CarMetric::ScoreRatio) return x > 0.0f ? s / x : 0.0f;
  const float total = std::max(sum(weights), kMinSum);
  const float h = x / total;
  const float after = std::max(s + (total - x), kMinSum);
  const float g = s / after;
  if (metric == CarMetric::Additive) return 1.0f - std::max(h - g, 0.0f);
  if (h <= 0.0f) return 0.0f;
  return std::min(g / h, 1.0f);
}

float renormalize_route_weights(std::span<float> weights, float scale) {
  if (weights.empty()) return 1.0f;
  const float factor = (scale == 0.0f ? 1.0f : scale) / std::max(sum(weights), kMinSum);
  for (float& w : weights) w *= factor;
  return factor;
}

uint32_t car_substitute(CarState& state, const ResidencyProbe& probe, CarRoute& route,
                        CarOutcome& outcome) {
  outcome.substitutions = 0;
  outcome.replaced_count = 0;
  const size_t k = route.ids.size();
  if (!state.enabled || route.skip || k < 1 || k > kMaxRoutedSlots || route.layer < 0 ||
      route.n_experts <= 0 || route.weights.size() != k || route.miss.size() != k ||
      route.scores.size() < static_cast<size_t>(route.n_experts)) {
    return 0;
  }
  if (suppressed_by_schedule(state)) return 0;
  const int32_t limit = std::min(route.candidate_limit, route.n_experts);
  if (limit <= 0) {
    for (size_t i = 0; i < k; ++i) {
      if (route.miss[i] == 1 && (invalid_id(route.ids[i], route) || !(route.weights[i] <= 0.0f))) {
        ++state.rejected;
      }
    }
    return 0;
  }
  uint32_t count = 0;
  for (size_t i = 0; i < k; ++i) {
    if (route.miss[i] == 0) continue;
    const int32_t id = route.ids[i];
    if (invalid_id(id, route)) {
      ++state.rejected;
      continue;
    }
    const float w = route.weights[i];
    if (w <= 0.0f) continue;
    float best_score = 0.0f;
    const int32_t best = best_candidate(probe, route, limit, best_score);
    if (best < 0) {
      ++state.rejected;
      continue;
    }
    const float x =
        state.metric == CarMetric::ScoreRatio ? route.scores[static_cast<size_t>(id)] : w;
    const float m = car_metric(route.weights, state.metric, x, best_score);
    if (state.threshold > m) {
      ++state.rejected;
      continue;
    }
    if (outcome.replaced_count <= 15) outcome.replaced[outcome.replaced_count++] = id;
    route.ids[i] = best;
    route.weights[i] = state.dampen ? w : best_score;
    route.miss[i] = 0;
    ++state.car_substitutions;
    ++state.car_nvme_avoided;
    state.metric_sum += static_cast<double>(m);
    ++count;
  }
  outcome.substitutions = count;
  return count;
}

}  // namespace parvelin::car
