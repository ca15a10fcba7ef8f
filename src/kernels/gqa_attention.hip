// Grouped-query attention of a few query tokens against f32 key and value caches. Both kernels
// walk the cache rows 0..P once with a running (online) softmax, so no score buffer is needed.
#include "gpu/device_math.h"
#include "gpu/hip.h"
#include "gpu/kernel_registry.h"
#include "kernels/attention.h"
#include "kernels/launch_check.h"

namespace parvelin::kernels {

namespace {

constexpr int kGeneralBlock = 256;
constexpr int kGroupedHeadDim = 256;
constexpr int kDimsPerLane = kGroupedHeadDim / kWaveSize;

// A running softmax-weighted sum: after every score, acc / total is the attention output so far.
struct OnlineSoftmax {
  float max_score = -INFINITY;
  float total = 0.0f;

  // Returns the factor that rescales earlier accumulations and the weight of the new score.
  __device__ __forceinline__ void add(float score, float* rescale, float* weight) {
    const float next_max = fmaxf(max_score, score);
    *rescale = expf(max_score - next_max);
    *weight = expf(score - next_max);
    total = total * *rescale + *weight;
    max_score = next_max;
  }
};

}  // namespace

// One 256-thread block per (query head, token); thread d owns element d of the head.
__global__ void kernel_gqa_attention(float* output, const float* query, const float* key_cache,
                                     const float* value_cache, int query_heads, int kv_heads,
                                     int head_dim, int position, int token_count, int context_size,
                                     float scale) {
  __shared__ float wave_sums[kGeneralBlock / kWaveSize];
  const int head = static_cast<int>(blockIdx.x);
  const int token = static_cast<int>(blockIdx.y);
  if (token >= token_count || position + token >= context_size) return;
  const int kv_head = head / (query_heads / kv_heads);
  const int d = static_cast<int>(threadIdx.x);
  const int lane = d % kWaveSize;
  const int wave = d / kWaveSize;
  const int64_t q_at = (static_cast<int64_t>(token) * query_heads + head) * head_dim;
  const float q = d < head_dim ? query[q_at + d] : 0.0f;
  const int64_t row_width = static_cast<int64_t>(kv_heads) * head_dim;
  OnlineSoftmax softmax;
  float acc = 0.0f;
  for (int j = 0; j <= position + token; ++j) {
    const int64_t at = j * row_width + static_cast<int64_t>(kv_head) * head_dim + d;
    const float part = wave_reduce_sum(d < head_dim ? q * key_cache[at] : 0.0f);
    if (lane == 0) wave_sums[wave] = part;
    __syncthreads();
    float dot = 0.0f;
    for (int w = 0; w < kGeneralBlock / kWaveSize; ++w) dot += wave_sums[w];
    __syncthreads();
    float rescale, weight;
    softmax.add(scale * dot, &rescale, &weight);
    acc = acc * rescale + (d < head_dim ? weight * value_cache[at] : 0.0f);
  }
  if (d < head_dim) output[q_at + d] = acc / softmax.total;
}

// One block per (KV head, token), one wave per query head of the group. The block stages each
// cache row of its KV head once in shared memory for all the waves of the group.
__global__ void kernel_gqa_attention_grouped_wave32_d256(
    float* output, const float* query, const float* key_cache, const float* value_cache,
    int query_heads, int kv_heads, int position, int token_count, int context_size, float scale) {
  __shared__ float key_row[kGroupedHeadDim];
  __shared__ float value_row[kGroupedHeadDim];
  const int kv_head = static_cast<int>(blockIdx.x);
  const int token = static_cast<int>(blockIdx.y);
  if (token >= token_count || position + token >= context_size) return;
  const int group = query_heads / kv_heads;
  const int head = kv_head * group + static_cast<int>(threadIdx.y);
  const int lane = static_cast<int>(threadIdx.x);
  const int flat = static_cast<int>(threadIdx.y * blockDim.x + threadIdx.x);
  const int threads = static_cast<int>(blockDim.x * blockDim.y);
  const int64_t q_at = (static_cast<int64_t>(token) * query_heads + head) * kGroupedHeadDim;
  float q[kDimsPerLane];
  float acc[kDimsPerLane];
  for (int m = 0; m < kDimsPerLane; ++m) {
    q[m] = query[q_at + lane + m * kWaveSize];
    acc[m] = 0.0f;
  }
  const int64_t row_width = static_cast<int64_t>(kv_heads) * kGroupedHeadDim;
  OnlineSoftmax softmax;
  for (int j = 0; j <= position + token; ++j) {
    const int64_t row_at = j * row_width + static_cast<int64_t>(kv_head) * kGroupedHeadDim;
    for (int i = flat; i < kGroupedHeadDim; i += threads) {
      key_row[i] = key_cache[row_at + i];
      value_row[i] = value_cache[row_at + i];
    }
    __syncthreads();
    float part = 0.0f;
    for (int m = 0; m < kDimsPerLane; ++m) part += q[m] * key_row[lane + m * kWaveSize];
    const float dot = wave_reduce_sum(part);
    float rescale, weight;
    softmax.add(scale * dot, &rescale, &weight);
    for (int m = 0; m < kDimsPerLane; ++m) {
      acc[m] = acc[m] * rescale + weight * value_row[lane + m * kWaveSize];
    }
    __syncthreads();
  }
  for (int m = 0; m < kDimsPerLane; ++m) {
    output[q_at + lane + m * kWaveSize] = acc[m] / softmax.total;
  }
}

namespace {

// The device's wave size, asked on every launch; 0 when either query fails. A failed query is
// not an error of the operation, so the error it leaves on the thread is consumed here rather
// than read as the launch's own.
int current_warp_size() {
  int device = 0;
  int warp_size = 0;
  if (hipGetDevice(&device) != hipSuccess ||
      hipDeviceGetAttribute(&warp_size, hipDeviceAttributeWarpSize, device) != hipSuccess) {
    (void)hipGetLastError();
    return 0;
  }
  return warp_size;
}

}  // namespace

KernelResult launch_kernel_gqa_attention_grouped_wave32_d256(
    hipStream_t stream, float* output, const float* query, const float* key_cache,
    const float* value_cache, int32_t query_heads, int32_t kv_heads, int32_t head_dim,
    int32_t position, int32_t token_count, int32_t context_size, float scale) {
  const int warp_size = current_warp_size();
  const bool grouped = kv_heads > 0 && head_dim == kGroupedHeadDim && warp_size == kWaveSize &&
                       query_heads % kv_heads == 0 && query_heads / kv_heads >= 2 &&
                       query_heads / kv_heads <= 32;
  if (!grouped) {
    return launch_kernel_gqa_attention(stream, output, query, key_cache, value_cache, query_heads,
                                       kv_heads, head_dim, position, token_count, context_size,
                                       scale);
  }
  const dim3 grid(static_cast<uint32_t>(kv_heads), static_cast<uint32_t>(token_count), 1);
  const dim3 block(kWaveSize, static_cast<uint32_t>(query_heads / kv_heads), 1);
  hipLaunchKernelGGL(kernel_gqa_attention_grouped_wave32_d256, grid, block, 0, stream, output,
                     query, key_cache, value_cache, query_heads, kv_heads, position, token_count,
                     context_size, scale);
  return check_launch("kernel_gqa_attention_grouped_wave32_d256");
}

KernelResult launch_kernel_gqa_attention(hipStream_t stream, float* output, const float* query,
                                         const float* key_cache, const float* value_cache,
                                         int32_t query_heads, int32_t kv_heads, int32_t head_dim,
                                         int32_t position, int32_t token_count,
                                         int32_t context_size, float scale) {
  const dim3 grid(static_cast<uint32_t>(query_heads), static_cast<uint32_t>(token_count), 1);
  hipLaunchKernelGGL(kernel_gqa_attention, grid, dim3(kGeneralBlock), 0, stream, output, query,
                     key_cache, value_cache, query_heads, kv_heads, head_dim, position, token_count,
                     context_size, scale);
  return check_launch("kernel_gqa_attention");
}

PARVELIN_REGISTER_KERNEL(kernel_gqa_attention);
PARVELIN_REGISTER_KERNEL(kernel_gqa_attention_grouped_wave32_d256);

}  // namespace parvelin::kernels
