// The mixing coefficients of the hyper-connection streams, shared by the kernels, the backend
// and the tests. They follow the published DeepSeek-4 hyper-connections.
//
// Per token the split holds n_hc * (2 + n_hc) values: n_hc pre-weights, n_hc post-weights, then
// the n_hc x n_hc combination matrix, row-major. From z = scale[group] * logit + base:
//   pre_s  = sigmoid(z) + kHcEps
//   post_s = kHcPostScale * sigmoid(z)
//   comb   = Sinkhorn(z): a softmax along each row, kHcEps added, then alternately columns and
//            rows divided by (their sum + kHcEps), starting with the columns, for
//            kHcSinkhornIterations column steps in all.
// comb[t][s] (at split[2 * n_hc + t * n_hc + s]) is the share of stream t in next stream s:
//   next_s = post_s * block_output + sum over t of comb[t][s] * state_t.
#pragma once

#include <cstdint>

namespace parvelin::kernels {

inline constexpr int32_t kHcMaxStreams = 4;
inline constexpr int32_t kHcSinkhornIterations = 20;
inline constexpr float kHcEps = 1e-6f;
inline constexpr float kHcPostScale = 2.0f;
// Added to every output-head stream weight.
inline constexpr float kHcOutputWeightFloor = 1e-6f;

inline constexpr int32_t hc_mix_dimension(int32_t n_hc) { return n_hc * (2 + n_hc); }
inline constexpr int32_t hc_post_offset(int32_t n_hc) { return n_hc; }
inline constexpr int32_t hc_combination_offset(int32_t n_hc) { return 2 * n_hc; }

}  // namespace parvelin::kernels
