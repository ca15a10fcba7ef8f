// Staged absorbed attention for one decode token: five regular kernels, one thread per output
// value (the softmax one block per head), so no stage needs shared memory that grows with the
// context. The absorption weights are read as GGML Q8_0 rows.
#include "gpu/hip.h"
#include "gpu/kernel_registry.h"
#include "kernels/block_reduce.h"
#include "kernels/launch_check.h"
#include "kernels/mla_staged.h"
#include "kernels/quant_blocks.h"

namespace parvelin::kernels {

namespace {

constexpr int kStagedBlock = 256;

__device__ __forceinline__ int64_t global_thread() {
  return static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
}

// Dot product of an f32 vector with one Q8_0 row of `length` values (whole blocks).
__device__ __forceinline__ float q8_0_row_dot(const uint8_t* row, const float* x, int length) {
  float acc = 0.0f;
  for (int b = 0; b < length / kQ8GroupSize; ++b) {
    const uint8_t* block = row + static_cast<int64_t>(b) * kQ8_0BlockBytes;
    const float* xb = x + b * kQ8GroupSize;
    float part = 0.0f;
    for (int i = 0; i < kQ8GroupSize; ++i) {
      part += xb[i] * static_cast<float>(static_cast<int8_t>(block[q8_0::kQs + i]));
    }
    acc += part * load_half(block + q8_0::kD);
  }
  return acc;
}

__device__ __forceinline__ int64_t q8_0_row_bytes(int length) {
  return static_cast<int64_t>(length / kQ8GroupSize) * kQ8_0BlockBytes;
}

}  // namespace

__global__ void kernel_mla_qabsorb_staged(const uint8_t* key_weights, const float* query,
                                          float* absorbed, int heads, int latent_dim,
                                          int query_head_dim, int nope_dim) {
  const int64_t i = global_thread();
  if (i >= static_cast<int64_t>(heads) * latent_dim) return;
  const int64_t head = i / latent_dim;
  absorbed[i] = q8_0_row_dot(key_weights + i * q8_0_row_bytes(nope_dim),
                             query + head * query_head_dim, nope_dim);
}

__global__ void kernel_mla_scores_staged(const float* absorbed, const float* query,
                                         const float* kv_cache, float* scores, int heads,
                                         int latent_dim, int rope_dim, int query_head_dim,
                                         int nope_dim, int position_count, int context_length,
                                         float scale) {
  const int64_t i = global_thread();
  if (i >= static_cast<int64_t>(heads) * position_count) return;
  const int64_t head = i / position_count;
  const int64_t j = i % position_count;
  const float* a = absorbed + head * latent_dim;
  const float* q_rope = query + head * query_head_dim + nope_dim;
  const float* row = kv_cache + j * (latent_dim + rope_dim);
  float dot = 0.0f;
  for (int c = 0; c < latent_dim; ++c) dot += a[c] * row[c];
  for (int r = 0; r < rope_dim; ++r) dot += q_rope[r] * row[latent_dim + r];
  scores[head * context_length + j] = scale * dot;
}

__global__ void kernel_mla_softmax_staged(float* scores, int position_count, int context_length) {
  __shared__ float partial[kNormBlock];
  float* row = scores + static_cast<int64_t>(blockIdx.x) * context_length;
  float top = -INFINITY;
  for (int j = threadIdx.x; j < position_count; j += blockDim.x) top = fmaxf(top, row[j]);
  top = block_max_256(top, partial);
  float sum = 0.0f;
  for (int j = threadIdx.x; j < position_count; j += blockDim.x) {
    const float e = expf(row[j] - top);
    row[j] = e;
    sum += e;
  }
  const float inverse = 1.0f / block_sum_256(sum, partial);
  for (int j = threadIdx.x; j < position_count; j += blockDim.x) row[j] *= inverse;
}

__global__ void kernel_mla_olat_staged(const float* weights, const float* kv_cache,
                                       float* latent_sum, int heads, int latent_dim, int rope_dim,
                                       int position_count, int context_length) {
  const int64_t i = global_thread();
  if (i >= static_cast<int64_t>(heads) * latent_dim) return;
  const int64_t head = i / latent_dim;
  const int64_t c = i % latent_dim;
  const float* w = weights + head * context_length;
  const int64_t width = latent_dim + rope_dim;
  float acc = 0.0f;
  for (int j = 0; j < position_count; ++j) acc += w[j] * kv_cache[j * width + c];
  latent_sum[i] = acc;
}

__global__ void kernel_mla_vabsorb_staged(const uint8_t* value_weights, const float* latent_sum,
                                          float* output, int heads, int latent_dim,
                                          int value_head_dim) {
  const int64_t i = global_thread();
  if (i >= static_cast<int64_t>(heads) * value_head_dim) return;
  const int64_t head = i / value_head_dim;
  output[i] = q8_0_row_dot(value_weights + i * q8_0_row_bytes(latent_dim),
                           latent_sum + head * latent_dim, latent_dim);
}

namespace {

dim3 threads_grid(int32_t heads, int32_t per_head) {
  return dim3(blocks_for(static_cast<int64_t>(heads) * per_head, kStagedBlock));
}

}  // namespace

KernelResult launch_kernel_mla_qabsorb_staged(hipStream_t stream, const void* key_weights,
                                              const float* query, float* absorbed_query,
                                              int32_t heads, int32_t kv_latent_dim,
                                              int32_t query_head_dim, int32_t nope_dim) {
  hipLaunchKernelGGL(kernel_mla_qabsorb_staged, threads_grid(heads, kv_latent_dim),
                     dim3(kStagedBlock), 0, stream, static_cast<const uint8_t*>(key_weights), query,
                     absorbed_query, heads, kv_latent_dim, query_head_dim, nope_dim);
  return check_launch("kernel_mla_qabsorb_staged");
}

KernelResult launch_kernel_mla_scores_staged(hipStream_t stream, const float* absorbed_query,
                                             const float* query, const float* kv_cache,
                                             float* scores, int32_t heads, int32_t kv_latent_dim,
                                             int32_t rope_dim, int32_t query_head_dim,
                                             int32_t nope_dim, int32_t position_count,
                                             int32_t context_length, float scale) {
  hipLaunchKernelGGL(kernel_mla_scores_staged, threads_grid(heads, position_count),
                     dim3(kStagedBlock), 0, stream, absorbed_query, query, kv_cache, scores, heads,
                     kv_latent_dim, rope_dim, query_head_dim, nope_dim, position_count,
                     context_length, scale);
  return check_launch("kernel_mla_scores_staged");
}

KernelResult launch_kernel_mla_softmax_staged(hipStream_t stream, float* scores, int32_t heads,
                                              int32_t position_count, int32_t context_length) {
  hipLaunchKernelGGL(kernel_mla_softmax_staged, dim3(static_cast<uint32_t>(heads)),
                     dim3(kNormBlock), 0, stream, scores, position_count, context_length);
  return check_launch("kernel_mla_softmax_staged");
}

KernelResult launch_kernel_mla_olat_staged(hipStream_t stream, const float* weights,
                                           const float* kv_cache, float* latent_sum, int32_t heads,
                                           int32_t kv_latent_dim, int32_t rope_dim,
                                           int32_t position_count, int32_t context_length) {
  hipLaunchKernelGGL(kernel_mla_olat_staged, threads_grid(heads, kv_latent_dim), dim3(kStagedBlock),
                     0, stream, weights, kv_cache, latent_sum, heads, kv_latent_dim, rope_dim,
                     position_count, context_length);
  return check_launch("kernel_mla_olat_staged");
}

KernelResult launch_kernel_mla_vabsorb_staged(hipStream_t stream, const void* value_weights,
                                              const float* latent_sum, float* output, int32_t heads,
                                              int32_t kv_latent_dim, int32_t value_head_dim) {
  hipLaunchKernelGGL(kernel_mla_vabsorb_staged, threads_grid(heads, value_head_dim),
                     dim3(kStagedBlock), 0, stream, static_cast<const uint8_t*>(value_weights),
                     latent_sum, output, heads, kv_latent_dim, value_head_dim);
  return check_launch("kernel_mla_vabsorb_staged");
}

PARVELIN_REGISTER_KERNEL(kernel_mla_qabsorb_staged);
PARVELIN_REGISTER_KERNEL(kernel_mla_scores_staged);
PARVELIN_REGISTER_KERNEL(kernel_mla_softmax_staged);
PARVELIN_REGISTER_KERNEL(kernel_mla_olat_staged);
PARVELIN_REGISTER_KERNEL(kernel_mla_vabsorb_staged);

}  // namespace parvelin::kernels
