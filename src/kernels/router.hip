// Router kernels: the in-place routing score, and two kernels no operation launches (softmax
// with top-k selection, pointer gather through an index).
#include "gpu/device_math.h"
#include "gpu/hip.h"
#include "gpu/kernel_registry.h"
#include "kernels/launch_check.h"
#include "kernels/q2k_experts.h"
#include "kernels/router_score.h"

namespace parvelin::kernels {

namespace {

constexpr int kBlock = 256;
constexpr int kWaves = kBlock / kWaveSize;
constexpr int kMaxSoftmaxExperts = kBlock;

__device__ __forceinline__ int64_t flat_index() {
  return static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
}

// Block-wide reduction of one value per thread through one float per wave; every thread of the
// block must call it and all get the result.
template <bool kMax>
__device__ float block_reduce(float value, float* wave_partials) {
  value = kMax ? wave_reduce_max(value) : wave_reduce_sum(value);
  const int wave = static_cast<int>(threadIdx.x) / kWaveSize;
  if (threadIdx.x % kWaveSize == 0) wave_partials[wave] = value;
  __syncthreads();
  float total = wave_partials[0];
  for (int w = 1; w < kWaves; ++w) {
    total = kMax ? fmaxf(total, wave_partials[w]) : total + wave_partials[w];
  }
  __syncthreads();  // the partials may be reused right after
  return total;
}

}  // namespace

__global__ void kernel_router_act(float* logits, int experts) {
  const int64_t i = flat_index();
  if (i < experts) logits[i] = router_score(logits[i]);
}

__global__ void kernel_router_act_batch(float* logits, int experts, int token_count) {
  const int64_t i = flat_index();
  if (i < static_cast<int64_t>(experts) * token_count) logits[i] = router_score(logits[i]);
}

__global__ void __launch_bounds__(256)
    kernel_softmax_topk(const float* logits, float* weights, int32_t* indices, float* probs,
                        const float* selection_bias, float* selected_sums, int experts, int top_k,
                        int row_count) {
  __shared__ float softmax[kMaxSoftmaxExperts];  // 1024 bytes
  __shared__ float wave_partials[64];            // 256 bytes, 8 used
  __shared__ float chosen_sum[2];                // 8 bytes
  const int row = static_cast<int>(blockIdx.x);
  if (row >= row_count) return;
  const int e = static_cast<int>(threadIdx.x);
  const float* row_logits = logits + static_cast<int64_t>(row) * experts;
  const float logit = e < experts ? row_logits[e] : -INFINITY;
  const float top = block_reduce<true>(logit, wave_partials);
  const float exp_value = e < experts ? expf(logit - top) : 0.0f;
  const float total = block_reduce<false>(exp_value, wave_partials);
  if (e < experts) {
    const float p = exp_value / total;
    softmax[e] = p;
    if (probs != nullptr) probs[static_cast<int64_t>(row) * experts + e] = p;
  }
  __syncthreads();
  // The selection is short (top_k of at most 256) and this kernel serves no hot path: one
  // thread picks, so ties resolve to the lower index without a parallel arg-max.
  if (e != 0) return;
  chosen_sum[0] = 0.0f;
  for (int k = 0; k < top_k; ++k) {
    int best = -1;
    float best_score = 0.0f;
    for (int j = 0; j < experts; ++j) {
      if (softmax[j] < 0.0f) continue;  // already chosen
      const float score = softmax[j] + (selection_bias != nullptr ? selection_bias[j] : 0.0f);
      if (best < 0 || score > best_score) {
        best = j;
        best_score = score;
      }
    }
    const int64_t at = static_cast<int64_t>(row) * top_k + k;
    weights[at] = softmax[best];
    indices[at] = best;
    chosen_sum[0] += softmax[best];
    softmax[best] = -1.0f;
  }
  if (selected_sums != nullptr) selected_sums[row] = chosen_sum[0];
}

__global__ void kernel_gather_indexed_pointers(const uint64_t* pointers, const int32_t* index,
                                               uint64_t* out, int count, int pointer_count) {
  const int64_t i = flat_index();
  if (i >= count) return;
  const int32_t at = index[i];
  out[i] = at >= 0 && at < pointer_count ? pointers[at] : 0;
}

KernelResult launch_kernel_router_act(hipStream_t stream, float* logits, int32_t experts) {
  hipLaunchKernelGGL(kernel_router_act, dim3(blocks_for(experts, kBlock)), dim3(kBlock), 0, stream,
                     logits, experts);
  return check_launch("kernel_router_act");
}

KernelResult launch_kernel_router_act_batch(hipStream_t stream, float* logits, int32_t experts,
                                            int32_t token_count) {
  const int64_t values = static_cast<int64_t>(experts) * token_count;
  const auto grid = static_cast<uint32_t>((values + kBlock - 1) / kBlock);
  hipLaunchKernelGGL(kernel_router_act_batch, dim3(grid), dim3(kBlock), 0, stream, logits, experts,
                     token_count);
  return check_launch("kernel_router_act_batch");
}

KernelResult launch_kernel_softmax_topk(hipStream_t stream, const float* logits, float* weights,
                                        int32_t* indices, float* probs, const float* selection_bias,
                                        float* selected_sums, int32_t experts, int32_t top_k,
                                        int32_t row_count) {
  if (experts < 1 || experts > kMaxSoftmaxExperts || top_k < 1 || top_k > experts ||
      row_count < 1) {
    return {};
  }
  hipLaunchKernelGGL(kernel_softmax_topk, dim3(static_cast<uint32_t>(row_count)), dim3(kBlock), 0,
                     stream, logits, weights, indices, probs, selection_bias, selected_sums,
                     experts, top_k, row_count);
  return check_launch("kernel_softmax_topk");
}

KernelResult launch_kernel_softmax_topk_basic(hipStream_t stream, const float* logits,
                                              float* weights, int32_t* indices, float* probs,
                                              int32_t experts, int32_t top_k, int32_t row_count) {
  return launch_kernel_softmax_topk(stream, logits, weights, indices, probs, nullptr, nullptr,
                                    experts, top_k, row_count);
}

KernelResult launch_kernel_gather_indexed_pointers(hipStream_t stream, const uint64_t* pointers,
                                                   const int32_t* index, uint64_t* out,
                                                   int32_t count, int32_t pointer_count) {
  hipLaunchKernelGGL(kernel_gather_indexed_pointers, dim3(blocks_for(count, kBlock)), dim3(kBlock),
                     0, stream, pointers, index, out, count, pointer_count);
  return check_launch("kernel_gather_indexed_pointers");
}

PARVELIN_REGISTER_KERNEL(kernel_router_act);
PARVELIN_REGISTER_KERNEL(kernel_router_act_batch);
PARVELIN_REGISTER_KERNEL(kernel_softmax_topk);
PARVELIN_REGISTER_KERNEL(kernel_gather_indexed_pointers);

}  // namespace parvelin::kernels
