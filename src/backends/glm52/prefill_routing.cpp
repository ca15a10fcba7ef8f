#include "backends/glm52/prefill_routing.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "backends/common/prefill_route_picks.h"
#include "backends/glm52/host_routing.h"

namespace parvelin::glm52 {
namespace {

void normalise(float* weights, int32_t used, float scale) {
  float total = 0.0f;
  for (int32_t s = 0; s < used; ++s) total += weights[s];
  const bool scaled = total > kPrefillRouteMinSum;
  const float factor = scaled ? scale / total : 0.0f;
  for (int32_t s = 0; s < used; ++s) weights[s] = scaled ? weights[s] * factor : 0.0f;
}

// Keeps the missing experts with the largest weight shares (at most `limit`), then moves every
// other missing slot to a resident or kept expert.
void protection_pass(const PrefillRouteInput& in, PrefillRouting& out) {
  const int32_t e = in.experts, k = in.used;
  std::array<bool, kPrefillRouteEntries> missing{}, kept{};
  std::array<float, kPrefillRouteEntries> max_share{};
  for (int32_t t = 0; t < in.tokens; ++t) {
    const int32_t* row = &out.selected[size_t(t) * size_t(k)];
    const float* w = &out.weights[size_t(t) * size_t(k)];
    float sum = 0.0f;
    for (int32_t s = 0; s < k; ++s) sum += w[s];
    const float denom = std::max(sum, kPrefillRouteMinSum);
    for (int32_t s = 0; s < k; ++s) {
      const int32_t id = row[s];
      if (in.resident[size_t(id)]) continue;
      missing[size_t(id)] = true;
      const float share = w[s] / denom;
      if (!std::isnan(share)) max_share[size_t(id)] = std::max(max_share[size_t(id)], share);
    }
  }
  backends::pick_protected_experts(kept, missing, max_share, in.settings.protect_experts, e);
  auto allowed = [&](int32_t c) { return in.resident[size_t(c)] || kept[size_t(c)]; };
  for (int32_t t = 0; t < in.tokens; ++t) {
    int32_t* row = &out.selected[size_t(t) * size_t(k)];
    const float* scores = &in.scores[size_t(t) * size_t(e)];
    for (int32_t s = 0; s < k; ++s) {
      if (allowed(row[s])) continue;
      const int32_t c = backends::best_route_candidate(scores, e, row, k, allowed);
      if (c < 0) continue;
      row[s] = c;
      ++out.substitutions;
    }
  }
}

}  // namespace

bool glm_prefill_route(const PrefillRouteInput& in, PrefillRouting& out, PrefillRouteFault& fault) {
  const int32_t e = in.experts, k = in.used;
  out.selected.assign(size_t(in.tokens) * size_t(k), 0);
  out.weights.assign(size_t(in.tokens) * size_t(k), 0.0f);
  out.substitutions = 0;
  const bool approximate = in.settings.approximate;
  const float wp = in.settings.weight_protect;
  std::array<bool, kPrefillRouteEntries> working = in.resident;
  std::array<float, kPrefillRouteEntries> biased{};
  std::array<float, kMaxSelected> top_values{};
  for (int32_t t = 0; t < in.tokens; ++t) {
    const float* scores = &in.scores[size_t(t) * size_t(e)];
    int32_t* row = &out.selected[size_t(t) * size_t(k)];
    float* w = &out.weights[size_t(t) * size_t(k)];
    for (int32_t c = 0; c < e; ++c) biased[size_t(c)] = scores[c] + (in.bias ? in.bias[c] : 0.0f);
    glm_route_topk(biased.data(), e, k, row, top_values.data());
    float sum = 0.0f;
    for (int32_t s = 0; s < k; ++s) {
      const int32_t id = row[s];
      const float score = id >= 0 && id < e ? scores[id] : std::numeric_limits<float>::quiet_NaN();
      if (!std::isfinite(score)) {
        fault = {t, s, id, score};
        return false;
      }
      w[s] = score;
      sum += score;
    }
    if (approximate) {
      const float denom = std::max(sum, kPrefillRouteMinSum);
      auto allowed = [&](int32_t c) { return working[size_t(c)]; };
      for (int32_t s = 0; s < k; ++s) {
        if (working[size_t(row[s])]) continue;
        if (wp > 0.0f && w[s] / denom >= wp) continue;
        const int32_t c = backends::best_route_candidate(scores, e, row, k, allowed);
        if (c < 0) continue;
        row[s] = c;
        ++out.substitutions;
      }
    }
    normalise(w, k, in.weights_scale);
    for (int32_t s = 0; s < k; ++s) working[size_t(row[s])] = true;
  }
  if (approximate && wp > 0.0f) protection_pass(in, out);
  return true;
}

PrefillExpertRows glm_prefill_expert_rows(std::span<const int32_t> selected,
                                          std::span<const float> weights, int32_t tokens,
                                          int32_t used) {
  PrefillExpertRows r;
  const size_t slots = size_t(tokens) * size_t(used);
  std::array<int32_t, kPrefillRouteEntries> unique{};
  const int32_t distinct = backends::collect_route_experts(selected.data(), slots, unique);
  r.unique.assign(unique.begin(), unique.begin() + distinct);
  std::array<int32_t, kPrefillRouteEntries> position;
  position.fill(-1);
  for (int32_t i = 0; i < distinct; ++i) position[size_t(unique[size_t(i)])] = i;
  r.counts.assign(r.unique.size(), 0);
  for (size_t i = 0; i < slots; ++i) ++r.counts[size_t(position[size_t(selected[i])])];
  r.offsets.assign(r.unique.size() + 1, 0);
  for (size_t i = 0; i < r.unique.size(); ++i) r.offsets[i + 1] = r.offsets[i] + r.counts[i];
  r.row_tokens.assign(slots, 0);
  r.row_weights.assign(slots, 0.0f);
  std::vector<int32_t> filled(r.unique.size(), 0);
  for (size_t i = 0; i < slots; ++i) {
    const size_t p = size_t(position[size_t(selected[i])]);
    const size_t at = size_t(r.offsets[p] + filled[p]++);
    r.row_tokens[at] = int32_t(i / size_t(used));
    r.row_weights[at] = weights[i];
  }
  return r;
}

}  // namespace parvelin::glm52
