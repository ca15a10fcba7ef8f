// Device steps shared by the absorbed latent-attention kernels. Every function is called by all
// threads of a 256-thread block; shared arrays are the caller's.
#pragma once

#include "gpu/device_math.h"
#include "gpu/hip.h"
#include "kernels/block_reduce.h"
#include "kernels/launch_check.h"
#include "kernels/mla_layout.h"

namespace parvelin::kernels::mla {

__device__ __forceinline__ int lane_id() { return static_cast<int>(threadIdx.x) % kWaveSize; }
__device__ __forceinline__ int wave_id() { return static_cast<int>(threadIdx.x) / kWaveSize; }
__device__ __forceinline__ int wave_count() { return static_cast<int>(blockDim.x) / kWaveSize; }

__device__ __forceinline__ void copy_to_shared(const float* from, float* to, int count) {
  for (int i = threadIdx.x; i < count; i += blockDim.x) to[i] = from[i];
}

// absorbed[c] = sum over d of q_nope[d] * weights[d][c]; consecutive threads read consecutive c.
__device__ __forceinline__ void absorb_query(const float* q_nope, const float* weights,
                                             int nope_dim, int latent_dim, float* absorbed) {
  for (int c = threadIdx.x; c < latent_dim; c += blockDim.x) {
    float acc = 0.0f;
    for (int d = 0; d < nope_dim; ++d) {
      acc += q_nope[d] * weights[static_cast<int64_t>(d) * latent_dim + c];
    }
    absorbed[c] = acc;
  }
}

// output[v] = scale * sum over c of latent[c] * weights[c][v].
__device__ __forceinline__ void project_latent(const float* latent, const float* weights,
                                               int latent_dim, int out_dim, float scale,
                                               float* output) {
  for (int v = threadIdx.x; v < out_dim; v += blockDim.x) {
    float acc = 0.0f;
    for (int c = 0; c < latent_dim; ++c) {
      acc += latent[c] * weights[static_cast<int64_t>(c) * out_dim + v];
    }
    output[v] = acc * scale;
  }
}

// scores[j] = scale * (absorbed . latent of row j + q_rope . rotary key of row j) for the cache
// row row_of(j), one wave per row; a negative row scores -inf.
template <class RowOf>
__device__ __forceinline__ void latent_scores(const float* absorbed, const float* q_rope,
                                              const float* cache, int latent_dim, int rope_dim,
                                              int count, RowOf row_of, float scale, float* scores) {
  const int width = latent_dim + rope_dim;
  const int lane = lane_id();
  for (int j = wave_id(); j < count; j += wave_count()) {
    const int row = row_of(j);
    float part = 0.0f;
    if (row >= 0) {
      const float* cached = cache + static_cast<int64_t>(row) * width;
      for (int c = lane; c < latent_dim; c += kWaveSize) part += absorbed[c] * cached[c];
      for (int r = lane; r < rope_dim; r += kWaveSize) part += q_rope[r] * cached[latent_dim + r];
    }
    const float dot = wave_reduce_sum(part);
    if (lane == 0) scores[j] = row >= 0 ? scale * dot : -INFINITY;
  }
}

// Replaces scores[0..count) by exp(score - max) and returns their sum (0 when every score is
// -inf). Uses the 256-float scratch.
__device__ __forceinline__ float exp_scores_in_place(float* scores, int count, float* scratch) {
  float top = -INFINITY;
  for (int j = threadIdx.x; j < count; j += blockDim.x) top = fmaxf(top, scores[j]);
  top = block_max_256(top, scratch);
  float sum = 0.0f;
  for (int j = threadIdx.x; j < count; j += blockDim.x) {
    const float e = top == -INFINITY ? 0.0f : expf(scores[j] - top);
    scores[j] = e;
    sum += e;
  }
  return block_sum_256(sum, scratch);
}

__device__ __forceinline__ float inverse_or_zero(float total) {
  return total > 0.0f ? 1.0f / total : 0.0f;
}

// out[c] = inverse_total * sum over j of weights[j] * latent c of row row_of(j).
template <class RowOf>
__device__ __forceinline__ void weighted_latent_sum(const float* weights, int count, RowOf row_of,
                                                    const float* cache, int latent_dim,
                                                    int rope_dim, float inverse_total, float* out) {
  const int64_t width = latent_dim + rope_dim;
  for (int c = threadIdx.x; c < latent_dim; c += blockDim.x) {
    float acc = 0.0f;
    for (int j = 0; j < count; ++j) {
      const int row = row_of(j);
      if (row >= 0) acc += weights[j] * cache[row * width + c];
    }
    out[c] = acc * inverse_total;
  }
}

// The attention core with every score in shared memory: the latent sum of the softmax over the
// rows row_of(0 .. count) goes to out (shared or global).
template <class RowOf>
__device__ __forceinline__ void attend_latent(const float* absorbed, const float* q_rope,
                                              const float* cache, int latent_dim, int rope_dim,
                                              int count, RowOf row_of, float scale, float* scores,
                                              float* scratch, float* out) {
  latent_scores(absorbed, q_rope, cache, latent_dim, rope_dim, count, row_of, scale, scores);
  __syncthreads();
  const float total = exp_scores_in_place(scores, count, scratch);
  weighted_latent_sum(scores, count, row_of, cache, latent_dim, rope_dim, inverse_or_zero(total),
                      out);
}

}  // namespace parvelin::kernels::mla
