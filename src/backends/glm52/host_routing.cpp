/*
 * Routes one token through one MoE layer on the host. glm_route_layer ranks experts by router
 * score plus bias with glm_route_topk and rejects invalid slots. It then weighs the chosen experts
 * by their plain scores and, when a CAR state is given, passes them to cache_aware_block. That
 * block drops low-share non-resident slots, lets car_substitute work against the caller's
 * residency map, and can then swap the remaining non-resident slots for resident experts. The
 * weights are normalised last, and the per-step counters record drops, resident replacements and
 * whether the CAR token was counted.
 */
#include "backends/glm52/host_routing.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

#include "backends/glm52/setting_read.h"
#include "backends/glm52/settings_keys.h"
#include "car/residency_probe.h"

namespace parvelin::glm52 {
namespace {

// This is the fill value of empty top-k slots; a score must exceed it to enter.
constexpr float kEmpty = -1e30f;

// Ids out of range count as not resident.
bool resident(const GlmRouting& r, int32_t expert, int32_t experts) {
  return expert >= 0 && expert < experts && r.residency[static_cast<size_t>(expert)] != 0;
}

void write_trace(const GlmRouteInput& in, const GlmRouting& r) {
  if (!setting_present(kGlmRouteTrace)) return;
  // When a trace position is set, only that position is traced.
  if (setting_present(kGlmTracePos) && setting_atoi(kGlmTracePos, 0) != in.position) return;
  std::string line = "[glm-route] pos=" + std::to_string(in.position) +
                     " layer=" + std::to_string(in.layer) + " ids=";
  char item[64];
  for (int32_t i = 0; i < r.n; ++i) {
    std::snprintf(item, sizeof item, "%s%d:%.9f", i == 0 ? "" : ",", r.ids[i],
                  static_cast<double>(r.weights[i]));
    line += item;
  }
  line += "\n";
  std::fputs(line.c_str(), stderr);
}

// Replaces each unprotected non-resident slot by the best resident expert not yet selected.
void replace_with_resident(const GlmRouteInput& in, GlmRouting& r, float divisor,
                           GlmRouteCounters& counters) {
  const auto experts = static_cast<int32_t>(in.scores.size());
  const float protect = in.settings.weight_protect;
  for (int32_t i = 0; i < r.n; ++i) {
    if (resident(r, r.ids[i], experts)) continue;
    // A slot whose weight share reaches weight_protect keeps its expert even when that expert is
    // not resident.
    if (protect > 0.0f && r.weights[i] / divisor >= protect) continue;
    int32_t best = -1;
    float best_score = kEmpty;
    // The replacement is the resident expert with the highest plain score that is not already
    // among the selected ids. The slot keeps its old weight.
    for (int32_t e = 0; e < experts; ++e) {
      if (r.residency[static_cast<size_t>(e)] == 0) continue;
      bool selected = false;
      for (int32_t j = 0; j < r.n; ++j) selected = selected || r.ids[j] == e;
      if (!selected && in.scores[static_cast<size_t>(e)] > best_score) {
        best = e;
        best_score = in.scores[static_cast<size_t>(e)];
      }
    }
    // When no resident expert is free, the slot keeps its non-resident expert.
    if (best >= 0) {
      r.ids[i] = best;
      ++counters.resident_only;
    }
  }
}

void cache_aware_block(const GlmRouteInput& in, GlmRouting& r, float sum,
                       GlmRouteCounters& counters) {
  car::CarState& car = *in.car;
  // The flag in the counters makes car.tokens grow once per step rather than once per layer.
  if (!counters.car_counted) {
    ++car.tokens;
    counters.car_counted = true;
  }
  // The floor keeps the shares finite when the score sum is zero.
  const float divisor = std::max(sum, 1e-9f);
  const auto experts = static_cast<int32_t>(in.scores.size());
  const auto [kept, dropped] = glm_drop_low_share(r.ids.data(), r.weights.data(), r.n,
                                                  r.residency.data(), experts, divisor,
                                                  in.settings.drop_share);
  r.n = kept;
  counters.dropped += static_cast<uint32_t>(dropped);

  // The flags are computed after the drop, over the slots that remain.
  std::array<uint8_t, kMaxSelected> substitutable{};
  for (int32_t i = 0; i < r.n; ++i) {
    const float protect = in.settings.weight_protect;
    substitutable[static_cast<size_t>(i)] =
        !resident(r, r.ids[i], experts) && (protect <= 0.0f || r.weights[i] / divisor < protect);
  }
  // car_substitute may rewrite weights; the selection keeps the weights it already has.
  std::array<float, kMaxSelected> scratch = r.weights;
  const size_t n = static_cast<size_t>(r.n);
  car::CarRoute route{std::span(r.ids.data(), n),
                      std::span(scratch.data(), n),
                      in.scores,
                      std::span(substitutable.data(), n),
                      in.layer,
                      experts,
                      experts,
                      in.weights_scale,
                      false};
  car::MapResidencyProbe probe(std::span(r.residency.data(), static_cast<size_t>(experts)));
  r.picks = car::CarOutcome{};
  car::car_substitute(car, probe, route, r.picks);

  // resident_only runs after car_substitute, on the ids it left.
  if (in.settings.resident_only) replace_with_resident(in, r, divisor, counters);
}

}  // namespace

GlmRouteSettings GlmRouteSettings::read() {
  return GlmRouteSettings{setting_strtof(kCarWeightProtect, 0.35f),
                          setting_strtof(kGlmDropShare, 0.0f),
                          setting_atoi(kGlmResidentOnly, 0) != 0};
}

void glm_route_topk(const float* scores, int32_t count, int32_t n, int32_t* ids,
                    float* values) {
  for (int32_t i = 0; i < n; ++i) {
    ids[i] = -1;
    values[i] = kEmpty;
  }
  for (int32_t j = 0; j < count; ++j) {
    const float v = scores[j];
    // This is an insertion step: p walks up from the end while v beats the slot above. Example
    // with n=2, values {0.9, 0.5} and v=0.7: p stops at 1, nothing shifts, and 0.7 replaces 0.5.
    int32_t p = n;
    while (p > 0 && v > values[p - 1]) --p;  // NaN compares false and never moves up
    // p == n means v did not beat the last kept value.
    if (p >= n) continue;
    for (int32_t k = n - 1; k > p; --k) {
      ids[k] = ids[k - 1];
      values[k] = values[k - 1];
    }
    ids[p] = j;
    values[p] = v;
  }
}

std::pair<int32_t, int32_t> glm_drop_low_share(int32_t* ids, float* weights, int32_t n,
                                               const uint8_t* residency, int32_t map_length,
                                               float divisor, float threshold) {
  // A threshold that is zero, negative or NaN turns dropping off.
  if (!(threshold > 0.0f)) return {n, 0};
  auto droppable = [&](int32_t i) {
    const bool is_resident = ids[i] >= 0 && ids[i] < map_length && residency[ids[i]] != 0;
    return !is_resident && weights[i] / divisor < threshold;
  };
  int32_t dropped = 0;
  for (int32_t i = 0; i < n; ++i) dropped += droppable(i) ? 1 : 0;
  // Dropping every slot would leave the token with no expert in this layer.
  if (dropped == n) return {n, dropped};
  int32_t kept = 0;
  for (int32_t i = 0; i < n; ++i) {
    if (droppable(i)) continue;
    ids[kept] = ids[i];
    weights[kept] = weights[i];
    ++kept;
  }
  return {kept, dropped};
}

bool glm_route_layer(const GlmRouteInput& in, GlmRouting& r, GlmRouteCounters& counters) {
  const auto experts = static_cast<int32_t>(in.scores.size());
  // The bias affects only the ranking; the weights below come from the unbiased scores.
  std::array<float, kMaxRouterEntries> biased{};
  for (int32_t e = 0; e < experts; ++e) {
    biased[static_cast<size_t>(e)] =
        in.scores[static_cast<size_t>(e)] + (in.bias != nullptr ? in.bias[e] : 0.0f);
  }
  std::array<float, kMaxSelected> values{};
  r.n = in.experts_used;
  glm_route_topk(biased.data(), experts, r.n, r.ids.data(), values.data());

  // A slot left at -1, because fewer than n scores ranked, or a slot with a non-finite score fails
  // the whole layer.
  for (int32_t i = 0; i < r.n; ++i) {
    const int32_t id = r.ids[i];
    const float score = id >= 0 && id < experts ? in.scores[static_cast<size_t>(id)]
                                                : std::numeric_limits<float>::quiet_NaN();
    if (id < 0 || id >= experts || !std::isfinite(score)) {
      std::fprintf(stderr, "glm: invalid router/top-k at pos %d layer %d slot %d id=%d score=%f\n",
                   in.position, in.layer, i, id, static_cast<double>(score));
      return false;
    }
  }
  // ranked keeps the ranking's ids before the cache-aware block can rewrite them.
  r.ranked = r.ids;

  float sum = 0.0f;
  for (int32_t i = 0; i < r.n; ++i) {
    r.weights[i] = in.scores[static_cast<size_t>(r.ids[i])];
    sum += r.weights[i];
  }
  write_trace(in, r);
  // The picks are cleared so a layer routed without CAR reports none.
  r.picks = car::CarOutcome{};
  if (in.car != nullptr) cache_aware_block(in, r, sum, counters);
  // Normalisation covers only the r.n slots that remain after any drop.
  car::renormalize_route_weights(std::span(r.weights.data(), static_cast<size_t>(r.n)),
                                 in.weights_scale);
  return true;
}

}  // namespace parvelin::glm52
