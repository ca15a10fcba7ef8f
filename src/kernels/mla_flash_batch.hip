// Flash latent attention for a run of consecutive tokens: one 256-thread block per token and
// group of heads, so every row read serves all heads of the group. Shared memory holds one score
// per head and row up to the row capacity, then one softmax denominator per head. The catalog
// launches the 16-head kernels; the 1-, 2-, 4- and 8-head ones are kept for tuning.
#include <cmath>

#include "gpu/device_math.h"
#include "gpu/hip.h"
#include "gpu/kernel_registry.h"
#include "kernels/launch_check.h"
#include "kernels/mla_flash.h"
#include "kernels/mla_flash_rows.h"

namespace parvelin::kernels {

namespace {

struct BatchArgs {
  float* output;
  const float* query;
  const float* sinks;
  int heads;
  int row_capacity;
};

template <int kHeads>
__device__ __forceinline__ void flash_heads(const BatchArgs& a, const mla::FlashRows& rows) {
  HIP_DYNAMIC_SHARED(float, shared)
  float* scores = shared;  // head k, row r at k * row_capacity + r
  float* inverse = shared + kHeads * a.row_capacity;
  const int token = static_cast<int>(blockIdx.x);
  const int first_head = static_cast<int>(blockIdx.y) * kHeads;
  const int heads_here = min(kHeads, a.heads - first_head);
  const int tid = static_cast<int>(threadIdx.x);
  const int head_dim = rows.head_dim;
  const int count = rows.count();
  const int64_t first_pair = static_cast<int64_t>(token) * a.heads + first_head;
  float* out = a.output + first_pair * head_dim;
  if (count > a.row_capacity) {
    // More rows than the caller sized the block for: a visible NaN rather than a shared-memory
    // overrun.
    for (int i = tid; i < heads_here * head_dim; i += blockDim.x) out[i] = NAN;
    return;
  }
  const float* q = a.query + first_pair * head_dim;
  const float scale = flash_score_scale(head_dim);
  for (int i = tid; i < count * kHeads; i += blockDim.x) {
    const int r = i / kHeads, k = i % kHeads;
    if (k >= heads_here) continue;
    const float* row = rows.row(r);
    float dot = 0.0f;
    if (row != nullptr) {
      for (int d = 0; d < head_dim; ++d) dot += q[k * head_dim + d] * row[d];
    }
    scores[k * a.row_capacity + r] = row != nullptr ? scale * dot : -INFINITY;
  }
  __syncthreads();
  const int lane = tid % kWaveSize;
  for (int k = tid / kWaveSize; k < heads_here; k += blockDim.x / kWaveSize) {
    float* head_scores = scores + k * a.row_capacity;
    const float sink = a.sinks[first_head + k];
    float top = sink;
    for (int r = lane; r < count; r += kWaveSize) top = fmaxf(top, head_scores[r]);
    top = wave_reduce_max(top);
    float sum = 0.0f;
    for (int r = lane; r < count; r += kWaveSize) {
      const float e = expf(head_scores[r] - top);
      head_scores[r] = e;
      sum += e;
    }
    sum = wave_reduce_sum(sum);
    if (lane == 0) inverse[k] = 1.0f / (sum + expf(sink - top));
  }
  __syncthreads();
  for (int i = tid; i < heads_here * head_dim; i += blockDim.x) {
    const int k = i / head_dim, d = i % head_dim;
    const float* head_scores = scores + k * a.row_capacity;
    float acc = 0.0f;
    for (int r = 0; r < count; ++r) {
      const float* row = rows.row(r);
      if (row != nullptr) acc += head_scores[r] * row[d];
    }
    out[i] = acc * inverse[k];
  }
}

template <int kHeads>
__device__ __forceinline__ void dense_batch(float* output, const float* query, const float* raw_kv,
                                            const float* compressed_kv, int start_position,
                                            int ratio, const float* sinks, int heads, int head_dim,
                                            int window, int row_capacity) {
  const int position = start_position + static_cast<int>(blockIdx.x);
  flash_heads<kHeads>(BatchArgs{output, query, sinks, heads, row_capacity},
                      mla::flash_rows(raw_kv, compressed_kv, nullptr, position, window,
                                      mla::flash_visible_rows(position, ratio), head_dim));
}

template <int kHeads>
__device__ __forceinline__ void indexed_batch(float* output, const float* query,
                                              const float* raw_kv, const float* compressed_kv,
                                              const int* selected_rows, int start_position,
                                              const float* sinks, int heads, int head_dim,
                                              int window, int top_k, int row_capacity) {
  const int token = static_cast<int>(blockIdx.x);
  flash_heads<kHeads>(
      BatchArgs{output, query, sinks, heads, row_capacity},
      mla::flash_rows(raw_kv, compressed_kv, selected_rows + static_cast<int64_t>(token) * top_k,
                      start_position + token, window, top_k, head_dim));
}

}  // namespace

__global__ void kernel_mla_attn_flash_heads_batch_16(float* output, const float* query,
                                                     const float* raw_kv,
                                                     const float* compressed_kv, int start_position,
                                                     int token_count, int ratio, const float* sinks,
                                                     int heads, int head_dim, int window,
                                                     int row_capacity) {
  (void)token_count;
  dense_batch<16>(output, query, raw_kv, compressed_kv, start_position, ratio, sinks, heads,
                  head_dim, window, row_capacity);
}

__global__ void kernel_mla_attn_flash_heads_batch_8(float* output, const float* query,
                                                    const float* raw_kv, const float* compressed_kv,
                                                    int start_position, int token_count, int ratio,
                                                    const float* sinks, int heads, int head_dim,
                                                    int window, int row_capacity) {
  (void)token_count;
  dense_batch<8>(output, query, raw_kv, compressed_kv, start_position, ratio, sinks, heads,
                 head_dim, window, row_capacity);
}

__global__ void kernel_mla_attn_flash_heads_batch_4(float* output, const float* query,
                                                    const float* raw_kv, const float* compressed_kv,
                                                    int start_position, int token_count, int ratio,
                                                    const float* sinks, int heads, int head_dim,
                                                    int window, int row_capacity) {
  (void)token_count;
  dense_batch<4>(output, query, raw_kv, compressed_kv, start_position, ratio, sinks, heads,
                 head_dim, window, row_capacity);
}

__global__ void kernel_mla_attn_flash_heads_batch_2(float* output, const float* query,
                                                    const float* raw_kv, const float* compressed_kv,
                                                    int start_position, int token_count, int ratio,
                                                    const float* sinks, int heads, int head_dim,
                                                    int window, int row_capacity) {
  (void)token_count;
  dense_batch<2>(output, query, raw_kv, compressed_kv, start_position, ratio, sinks, heads,
                 head_dim, window, row_capacity);
}

__global__ void kernel_mla_attn_flash_heads_batch_1(float* output, const float* query,
                                                    const float* raw_kv, const float* compressed_kv,
                                                    int start_position, int token_count, int ratio,
                                                    const float* sinks, int heads, int head_dim,
                                                    int window, int row_capacity) {
  (void)token_count;
  dense_batch<1>(output, query, raw_kv, compressed_kv, start_position, ratio, sinks, heads,
                 head_dim, window, row_capacity);
}

__global__ void kernel_mla_attn_flash_indexed_heads_batch_16(
    float* output, const float* query, const float* raw_kv, const float* compressed_kv,
    const int* selected_rows, int start_position, int token_count, const float* sinks, int heads,
    int head_dim, int window, int top_k, int row_capacity) {
  (void)token_count;
  indexed_batch<16>(output, query, raw_kv, compressed_kv, selected_rows, start_position, sinks,
                    heads, head_dim, window, top_k, row_capacity);
}

__global__ void kernel_mla_attn_flash_indexed_heads_batch_8(
    float* output, const float* query, const float* raw_kv, const float* compressed_kv,
    const int* selected_rows, int start_position, int token_count, const float* sinks, int heads,
    int head_dim, int window, int top_k, int row_capacity) {
  (void)token_count;
  indexed_batch<8>(output, query, raw_kv, compressed_kv, selected_rows, start_position, sinks,
                   heads, head_dim, window, top_k, row_capacity);
}

__global__ void kernel_mla_attn_flash_indexed_heads_batch_4(
    float* output, const float* query, const float* raw_kv, const float* compressed_kv,
    const int* selected_rows, int start_position, int token_count, const float* sinks, int heads,
    int head_dim, int window, int top_k, int row_capacity) {
  (void)token_count;
  indexed_batch<4>(output, query, raw_kv, compressed_kv, selected_rows, start_position, sinks,
                   heads, head_dim, window, top_k, row_capacity);
}

__global__ void kernel_mla_attn_flash_indexed_heads_batch_2(
    float* output, const float* query, const float* raw_kv, const float* compressed_kv,
    const int* selected_rows, int start_position, int token_count, const float* sinks, int heads,
    int head_dim, int window, int top_k, int row_capacity) {
  (void)token_count;
  indexed_batch<2>(output, query, raw_kv, compressed_kv, selected_rows, start_position, sinks,
                   heads, head_dim, window, top_k, row_capacity);
}

__global__ void kernel_mla_attn_flash_indexed_heads_batch_1(
    float* output, const float* query, const float* raw_kv, const float* compressed_kv,
    const int* selected_rows, int start_position, int token_count, const float* sinks, int heads,
    int head_dim, int window, int top_k, int row_capacity) {
  (void)token_count;
  indexed_batch<1>(output, query, raw_kv, compressed_kv, selected_rows, start_position, sinks,
                   heads, head_dim, window, top_k, row_capacity);
}

namespace {

dim3 batch_grid(int32_t token_count, int32_t heads) {
  return dim3(static_cast<uint32_t>(token_count), blocks_for(heads, kFlashBatchHeads), 1);
}

size_t batch_shared_bytes(int32_t row_capacity) {
  return static_cast<size_t>(4 * kFlashBatchHeads * (static_cast<int64_t>(row_capacity) + 1));
}

}  // namespace

KernelResult launch_kernel_mla_attn_flash_heads_batch_16(
    hipStream_t stream, float* output_rows, const float* query_rows, const float* raw_kv,
    const float* compressed_kv, int32_t start_position, int32_t token_count, int32_t ratio,
    const float* sinks, int32_t heads, int32_t head_dim, int32_t window, int32_t row_capacity) {
  hipLaunchKernelGGL(kernel_mla_attn_flash_heads_batch_16, batch_grid(token_count, heads),
                     dim3(256), batch_shared_bytes(row_capacity), stream, output_rows, query_rows,
                     raw_kv, compressed_kv, start_position, token_count, ratio, sinks, heads,
                     head_dim, window, row_capacity);
  return check_launch("kernel_mla_attn_flash_heads_batch_16");
}

KernelResult launch_kernel_mla_attn_flash_indexed_heads_batch_16(
    hipStream_t stream, float* output_rows, const float* query_rows, const float* raw_kv,
    const float* compressed_kv, const int32_t* selected_rows, int32_t start_position,
    int32_t token_count, const float* sinks, int32_t heads, int32_t head_dim, int32_t window,
    int32_t top_k, int32_t row_capacity) {
  hipLaunchKernelGGL(kernel_mla_attn_flash_indexed_heads_batch_16, batch_grid(token_count, heads),
                     dim3(256), batch_shared_bytes(row_capacity), stream, output_rows, query_rows,
                     raw_kv, compressed_kv, selected_rows, start_position, token_count, sinks,
                     heads, head_dim, window, top_k, row_capacity);
  return check_launch("kernel_mla_attn_flash_indexed_heads_batch_16");
}

PARVELIN_REGISTER_KERNEL(kernel_mla_attn_flash_heads_batch_16);
PARVELIN_REGISTER_KERNEL(kernel_mla_attn_flash_heads_batch_8);
PARVELIN_REGISTER_KERNEL(kernel_mla_attn_flash_heads_batch_4);
PARVELIN_REGISTER_KERNEL(kernel_mla_attn_flash_heads_batch_2);
PARVELIN_REGISTER_KERNEL(kernel_mla_attn_flash_heads_batch_1);
PARVELIN_REGISTER_KERNEL(kernel_mla_attn_flash_indexed_heads_batch_16);
PARVELIN_REGISTER_KERNEL(kernel_mla_attn_flash_indexed_heads_batch_8);
PARVELIN_REGISTER_KERNEL(kernel_mla_attn_flash_indexed_heads_batch_4);
PARVELIN_REGISTER_KERNEL(kernel_mla_attn_flash_indexed_heads_batch_2);
PARVELIN_REGISTER_KERNEL(kernel_mla_attn_flash_indexed_heads_batch_1);

}  // namespace parvelin::kernels
