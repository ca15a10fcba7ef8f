// A synthetic routing trace: per layer a Zipf popularity over a shuffled expert order, and per
// token the top-k experts of router logits log(popularity) + Gumbel noise, which samples k
// experts without replacement in proportion to popularity and makes scores follow popularity.
// Real routing has token-to-token locality: with |locality| l, each expert keeps its previous
// token's noise with probability l and draws fresh noise otherwise (0: independent tokens; near
// 1: the same experts token after token).
#pragma once

#include <cstdint>
#include <string>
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
                        double zipf_s, double locality, uint64_t seed);

// A trace as a text file, so a recorded routing can be replayed: a first line
// "parvelin-routing-trace 1 <layers> <experts> <top_k> <tokens>", a line of each layer's
// popularity, then per token and layer one line of top_k ids (best first) and every expert's
// score. Weights are the chosen scores renormalised, as the router gives them. Both return an
// error text, empty on success.
std::string save_trace(const RoutingTrace& trace, const std::string& path);
std::string load_trace(const std::string& path, RoutingTrace& trace);

}  // namespace parvelin::bench
