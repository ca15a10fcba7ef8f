#include "routing_trace.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>

namespace parvelin::bench {

RoutingTrace make_trace(uint32_t layers, uint32_t experts, uint32_t top_k, uint32_t tokens,
                        double zipf_s, uint64_t seed) {
  std::mt19937_64 rng(seed);
  RoutingTrace trace{layers, experts, top_k, {}, {}};
  for (uint32_t l = 0; l < layers; ++l) {
    std::vector<uint32_t> order(experts);
    std::iota(order.begin(), order.end(), 0u);
    std::shuffle(order.begin(), order.end(), rng);
    std::vector<double> p(experts);
    double total = 0;
    for (uint32_t rank = 0; rank < experts; ++rank) {
      p[order[rank]] = 1.0 / std::pow(rank + 1.0, zipf_s);
      total += p[order[rank]];
    }
    for (double& v : p) v /= total;
    trace.popularity.push_back(std::move(p));
  }
  std::uniform_real_distribution<double> uniform(1e-12, 1.0);
  for (uint32_t t = 0; t < tokens; ++t) {
    std::vector<TokenRoute> per_layer;
    for (uint32_t l = 0; l < layers; ++l) {
      std::vector<double> logits(experts);
      for (uint32_t e = 0; e < experts; ++e) {
        logits[e] = std::log(trace.popularity[l][e]) - std::log(-std::log(uniform(rng)));
      }
      const double top = *std::max_element(logits.begin(), logits.end());
      TokenRoute route;
      route.scores.resize(experts);
      double sum = 0;
      for (uint32_t e = 0; e < experts; ++e) sum += std::exp(logits[e] - top);
      for (uint32_t e = 0; e < experts; ++e) {
        route.scores[e] = static_cast<float>(std::exp(logits[e] - top) / sum);
      }
      std::vector<int32_t> ids(experts);
      std::iota(ids.begin(), ids.end(), 0);
      std::partial_sort(ids.begin(), ids.begin() + top_k, ids.end(),
                        [&](int32_t a, int32_t b) { return logits[a] > logits[b]; });
      ids.resize(top_k);
      float chosen = 0;
      for (int32_t id : ids) chosen += route.scores[id];
      for (int32_t id : ids) route.weights.push_back(route.scores[id] / chosen);
      route.ids = std::move(ids);
      per_layer.push_back(std::move(route));
    }
    trace.tokens.push_back(std::move(per_layer));
  }
  return trace;
}

}  // namespace parvelin::bench
