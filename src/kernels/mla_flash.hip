// Flash latent attention for one decode token: one 256-thread block per head. Shared memory holds
// the head's query (room for 512 values) and one score per attended row.
#include "gpu/device_math.h"
#include "gpu/hip.h"
#include "gpu/kernel_registry.h"
#include "kernels/launch_check.h"
#include "kernels/mla_flash.h"
#include "kernels/mla_flash_rows.h"

namespace parvelin::kernels {

namespace {

__device__ __forceinline__ void flash_decode(float* output, const float* query,
                                             const mla::FlashRows& rows, const float* sinks) {
  HIP_DYNAMIC_SHARED(float, shared)
  float* q = shared;
  float* scores = shared + kFlashMaxHeadDim;
  const int head = static_cast<int>(blockIdx.x);
  const int tid = static_cast<int>(threadIdx.x);
  const int lane = tid % kWaveSize;
  const int waves = static_cast<int>(blockDim.x) / kWaveSize;
  const int head_dim = rows.head_dim;
  const int count = rows.count();
  for (int d = tid; d < head_dim; d += blockDim.x) {
    q[d] = query[static_cast<int64_t>(head) * head_dim + d];
  }
  __syncthreads();
  const float scale = flash_score_scale(head_dim);
  for (int r = tid / kWaveSize; r < count; r += waves) {
    const float* row = rows.row(r);
    float part = 0.0f;
    if (row != nullptr) {
      for (int d = lane; d < head_dim; d += kWaveSize) part += q[d] * row[d];
    }
    const float dot = wave_reduce_sum(part);
    if (lane == 0) scores[r] = row != nullptr ? scale * dot : -INFINITY;
  }
  __syncthreads();
  // Every wave reduces all scores itself, so no cross-wave scratch is needed.
  const float sink = sinks[head];
  float top = sink;
  for (int r = lane; r < count; r += kWaveSize) top = fmaxf(top, scores[r]);
  top = wave_reduce_max(top);
  __syncthreads();
  for (int r = tid; r < count; r += blockDim.x) scores[r] = expf(scores[r] - top);
  __syncthreads();
  float sum = 0.0f;
  for (int r = lane; r < count; r += kWaveSize) sum += scores[r];
  const float inverse = 1.0f / (wave_reduce_sum(sum) + expf(sink - top));
  for (int d = tid; d < head_dim; d += blockDim.x) {
    float acc = 0.0f;
    for (int r = 0; r < count; ++r) {
      const float* row = rows.row(r);
      if (row != nullptr) acc += scores[r] * row[d];
    }
    output[static_cast<int64_t>(head) * head_dim + d] = acc * inverse;
  }
}

}  // namespace

__global__ void kernel_mla_attn_flash(float* output, const float* query, const float* raw_kv,
                                      int sequence_length, const float* sinks, int head_dim,
                                      int window) {
  flash_decode(output, query,
               mla::flash_rows(raw_kv, nullptr, nullptr, sequence_length - 1, window, 0, head_dim),
               sinks);
}

__global__ void kernel_mla_attn_flash_mixed_dense(float* output, const float* query,
                                                  const float* raw_kv, const float* compressed_kv,
                                                  int sequence_length, int compressed_rows,
                                                  const float* sinks, int head_dim, int window) {
  flash_decode(output, query,
               mla::flash_rows(raw_kv, compressed_kv, nullptr, sequence_length - 1, window,
                               compressed_rows, head_dim),
               sinks);
}

__global__ void kernel_mla_attn_flash_mixed_indexed(float* output, const float* query,
                                                    const float* raw_kv, const float* compressed_kv,
                                                    const int* selected_rows, int sequence_length,
                                                    int selection_count, const float* sinks,
                                                    int head_dim, int window) {
  flash_decode(output, query,
               mla::flash_rows(raw_kv, compressed_kv, selected_rows, sequence_length - 1, window,
                               selection_count, head_dim),
               sinks);
}

KernelResult launch_kernel_mla_attn_flash(hipStream_t stream, float* output, const float* query,
                                          const float* raw_kv, int32_t heads,
                                          int32_t sequence_length, const float* sinks,
                                          int32_t head_dim, int32_t window) {
  hipLaunchKernelGGL(kernel_mla_attn_flash, dim3(static_cast<uint32_t>(heads)), dim3(256),
                     static_cast<size_t>(flash_decode_shared_bytes(sequence_length, window, 0)),
                     stream, output, query, raw_kv, sequence_length, sinks, head_dim, window);
  return check_launch("kernel_mla_attn_flash");
}

KernelResult launch_kernel_mla_attn_flash_mixed_dense(hipStream_t stream, float* output,
                                                      const float* query, const float* raw_kv,
                                                      const float* compressed_kv, int32_t heads,
                                                      int32_t sequence_length,
                                                      int32_t compressed_rows, const float* sinks,
                                                      int32_t head_dim, int32_t window) {
  hipLaunchKernelGGL(
      kernel_mla_attn_flash_mixed_dense, dim3(static_cast<uint32_t>(heads)), dim3(256),
      static_cast<size_t>(flash_decode_shared_bytes(sequence_length, window, compressed_rows)),
      stream, output, query, raw_kv, compressed_kv, sequence_length, compressed_rows, sinks,
      head_dim, window);
  return check_launch("kernel_mla_attn_flash_mixed_dense");
}

KernelResult launch_kernel_mla_attn_flash_mixed_indexed(hipStream_t stream, float* output,
                                                        const float* query, const float* raw_kv,
                                                        const float* compressed_kv,
                                                        const int32_t* selected_rows, int32_t heads,
                                                        int32_t sequence_length,
                                                        int32_t selection_count, const float* sinks,
                                                        int32_t head_dim, int32_t window) {
  hipLaunchKernelGGL(
      kernel_mla_attn_flash_mixed_indexed, dim3(static_cast<uint32_t>(heads)), dim3(256),
      static_cast<size_t>(flash_decode_shared_bytes(sequence_length, window, selection_count)),
      stream, output, query, raw_kv, compressed_kv, selected_rows, sequence_length, selection_count,
      sinks, head_dim, window);
  return check_launch("kernel_mla_attn_flash_mixed_indexed");
}

PARVELIN_REGISTER_KERNEL(kernel_mla_attn_flash);
PARVELIN_REGISTER_KERNEL(kernel_mla_attn_flash_mixed_dense);
PARVELIN_REGISTER_KERNEL(kernel_mla_attn_flash_mixed_indexed);

}  // namespace parvelin::kernels
