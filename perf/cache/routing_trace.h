// A synthetic routing trace: per layer a Zipf popularity over a shuffled expert order, and per
// token the top-k experts of router logits log(popularity) + Gumbel noise, which samples k
// experts without replacement in proportion to popularity and makes scores follow popularity.
#pragma once

#include <cstdint>
#include <vector>

namespace parvelin::bench {

struct TokenRoute {
  std::vector<int32_t> ids;    // top-k, best first
  std::vector<float> weights;  // softmax weights of the chosen ids
  std::vector<float> scores;   // softmax score of every expert of the layer
};

struct RoutingTrace {
  uint32_t layers = 0;
  uint32_t experts = 0;
  uint32_t top_k = 0;
  std::vector<std::vector<double>> popularity;  // [layer][expert], sums to 1
  std::vector<std::vector<TokenRoute>> tokens;  // [token][layer]
};

RoutingTrace make_trace(uint32_t layers, uint32_t experts, uint32_t top_k, uint32_t tokens,
                        double zipf_s, uint64_t seed);

}  // namespace parvelin::bench
