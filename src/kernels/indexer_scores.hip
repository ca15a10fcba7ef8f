// Indexer scores: one 128-thread block per (candidate, token). The block stages the candidate's
// key row in shared memory, each thread scores heads h = thread, thread + 128, ... against it,
// and the four waves' partial sums are added in shared memory.
#include "gpu/device_math.h"
#include "gpu/hip.h"
#include "gpu/kernel_registry.h"
#include "kernels/compressed_state_layout.h"
#include "kernels/indexer.h"
#include "kernels/indexer_layout.h"
#include "kernels/launch_check.h"

namespace parvelin::kernels {

namespace {

constexpr int kScoreBlock = 128;
constexpr int kScoreWaves = kScoreBlock / kWaveSize;

// Shared memory of a score block: the key row and one partial sum per wave (528 bytes).
struct ScoreShared {
  float key[kIndexerHeadDim];
  float wave_sums[kScoreWaves];
};

// sum over heads of weight[h] * relu(query[h] . key); every thread must call it, thread 0 gets
// the total. The key must already be staged.
__device__ __forceinline__ float weighted_relu_score(const float* query, const float* weights,
                                                     int heads, ScoreShared* shared) {
  const int thread = static_cast<int>(threadIdx.x);
  float acc = 0.0f;
  for (int h = thread; h < heads; h += kScoreBlock) {
    const float* q = query + static_cast<int64_t>(h) * kIndexerHeadDim;
    float dot = 0.0f;
    for (int d = 0; d < kIndexerHeadDim; ++d) dot += q[d] * shared->key[d];
    acc += weights[h] * fmaxf(dot, 0.0f);
  }
  const float wave_total = wave_reduce_sum(acc);
  if (thread % kWaveSize == 0) shared->wave_sums[thread / kWaveSize] = wave_total;
  __syncthreads();
  float total = 0.0f;
  for (int w = 0; w < kScoreWaves; ++w) total += shared->wave_sums[w];
  return total;
}

__device__ __forceinline__ void stage_f32_key(const float* key, ScoreShared* shared) {
  shared->key[threadIdx.x] = key[threadIdx.x];
  __syncthreads();
}

__device__ __forceinline__ void stage_f16_key(const uint16_t* key, ScoreShared* shared) {
  shared->key[threadIdx.x] = half_bits_to_float(key[threadIdx.x]);
  __syncthreads();
}

__device__ __forceinline__ int64_t key_row(int64_t row) { return row * kIndexerHeadDim; }

}  // namespace

__global__ void kernel_indexer_scores_one(float* scores, const float* query, const float* weights,
                                          const float* keys, int row_count) {
  __shared__ ScoreShared shared;
  const int row = static_cast<int>(blockIdx.x);
  if (row >= row_count) return;
  stage_f32_key(keys + key_row(row), &shared);
  const float score = weighted_relu_score(query, weights, kDeepSeekIndexerHeads, &shared);
  if (threadIdx.x == 0) scores[row] = score;
}

__global__ void kernel_indexer_scores_batch(float* scores, const float* query, const float* weights,
                                            const float* keys, int start_position,
                                            int score_stride) {
  __shared__ ScoreShared shared;
  const int row = static_cast<int>(blockIdx.x);
  const int token = static_cast<int>(blockIdx.y);
  // Only the compressed rows complete at the token's position are its candidates.
  if (row >= compressed_rows_visible(start_position + token, kCompressedOverlapRatio)) return;
  stage_f32_key(keys + key_row(row), &shared);
  const int64_t head_values = static_cast<int64_t>(kDeepSeekIndexerHeads) * kIndexerHeadDim;
  const float score =
      weighted_relu_score(query + token * head_values, weights + token * kDeepSeekIndexerHeads,
                          kDeepSeekIndexerHeads, &shared);
  if (threadIdx.x == 0) scores[static_cast<int64_t>(token) * score_stride + row] = score;
}

__global__ void kernel_indexer_scores_dsa(float* scores, const float* query, const float* weights,
                                          const uint16_t* keys, int position_count, int head_count,
                                          int key_dim) {
  __shared__ ScoreShared shared;
  const int position = static_cast<int>(blockIdx.x);
  if (position >= position_count || key_dim != kIndexerHeadDim) return;
  stage_f16_key(keys + key_row(position), &shared);
  const float score = weighted_relu_score(query, weights, head_count, &shared);
  if (threadIdx.x == 0) scores[position] = score;
}

__global__ void kernel_indexer_scores_dsa_batch(float* scores, const float* query,
                                                const float* weights, const uint16_t* keys,
                                                int token_count, int start_position,
                                                int score_stride, int head_count, int key_dim) {
  __shared__ ScoreShared shared;
  const int position = static_cast<int>(blockIdx.x);
  const int token = static_cast<int>(blockIdx.y);
  if (token >= token_count || position > start_position + token || key_dim != kIndexerHeadDim) {
    return;
  }
  stage_f16_key(keys + key_row(position), &shared);
  const int64_t head_values = static_cast<int64_t>(head_count) * kIndexerHeadDim;
  const float score =
      weighted_relu_score(query + token * head_values,
                          weights + static_cast<int64_t>(token) * head_count, head_count, &shared);
  if (threadIdx.x == 0) scores[static_cast<int64_t>(token) * score_stride + position] = score;
}

namespace {

const dim3 kBlock(kScoreBlock);

}  // namespace

KernelResult launch_kernel_indexer_scores_one(hipStream_t stream, float* scores, const float* query,
                                              const float* weights, const float* keys,
                                              int32_t row_count) {
  hipLaunchKernelGGL(kernel_indexer_scores_one, dim3(static_cast<uint32_t>(row_count)), kBlock, 0,
                     stream, scores, query, weights, keys, row_count);
  return check_launch("kernel_indexer_scores_one");
}

KernelResult launch_kernel_indexer_scores_batch(hipStream_t stream, float* scores,
                                                const float* query, const float* weights,
                                                const float* keys, int32_t row_count,
                                                int32_t token_count, int32_t start_position,
                                                int32_t score_stride) {
  const dim3 grid(static_cast<uint32_t>(row_count), static_cast<uint32_t>(token_count), 1);
  hipLaunchKernelGGL(kernel_indexer_scores_batch, grid, kBlock, 0, stream, scores, query, weights,
                     keys, start_position, score_stride);
  return check_launch("kernel_indexer_scores_batch");
}

KernelResult launch_kernel_indexer_scores_dsa(hipStream_t stream, float* scores, const float* query,
                                              const float* weights, const uint16_t* keys,
                                              int32_t position_count, int32_t head_count,
                                              int32_t key_dim) {
  hipLaunchKernelGGL(kernel_indexer_scores_dsa, dim3(static_cast<uint32_t>(position_count)), kBlock,
                     0, stream, scores, query, weights, keys, position_count, head_count, key_dim);
  return check_launch("kernel_indexer_scores_dsa");
}

KernelResult launch_kernel_indexer_scores_dsa_batch(hipStream_t stream, float* scores,
                                                    const float* query, const float* weights,
                                                    const uint16_t* keys, int32_t token_count,
                                                    int32_t start_position, int32_t score_stride,
                                                    int32_t head_count, int32_t key_dim) {
  const dim3 grid(static_cast<uint32_t>(start_position + token_count),
                  static_cast<uint32_t>(token_count), 1);
  hipLaunchKernelGGL(kernel_indexer_scores_dsa_batch, grid, kBlock, 0, stream, scores, query,
                     weights, keys, token_count, start_position, score_stride, head_count, key_dim);
  return check_launch("kernel_indexer_scores_dsa_batch");
}

PARVELIN_REGISTER_KERNEL(kernel_indexer_scores_one);
PARVELIN_REGISTER_KERNEL(kernel_indexer_scores_batch);
PARVELIN_REGISTER_KERNEL(kernel_indexer_scores_dsa);
PARVELIN_REGISTER_KERNEL(kernel_indexer_scores_dsa_batch);

}  // namespace parvelin::kernels
