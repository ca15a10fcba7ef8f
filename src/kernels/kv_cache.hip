// KV-cache writes: one element per thread, 256 threads a block, tokens over the grid's y.
#include "gpu/hip.h"
#include "gpu/kernel_registry.h"
#include "kernels/attention.h"
#include "kernels/launch_check.h"

namespace parvelin::kernels {

__global__ void kernel_kv_cache_write(float* cache, const float* row, int position, int width) {
  const int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
  if (i < width) cache[static_cast<int64_t>(position) * width + i] = row[i];
}

__global__ void kernel_kv_cache_write_batch(float* cache, const float* rows, int start,
                                            int token_count, int width) {
  const int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
  const int t = static_cast<int>(blockIdx.y);
  if (i >= width || t >= token_count) return;
  cache[(static_cast<int64_t>(start) + t) * width + i] = rows[static_cast<int64_t>(t) * width + i];
}

__global__ void kernel_kv_write_batch(__half* cache, const float* rows, int start, int token_count,
                                      int context_length, int width) {
  const int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
  const int t = static_cast<int>(blockIdx.y);
  if (i >= width || t >= token_count || start + t >= context_length) return;
  cache[(static_cast<int64_t>(start) + t) * width + i] =
      __float2half(rows[static_cast<int64_t>(t) * width + i]);
}

__global__ void kernel_kv_write_batch_f32(float* cache, const float* rows, int start,
                                          int token_count, int context_length, int width) {
  const int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
  const int t = static_cast<int>(blockIdx.y);
  if (i >= width || t >= token_count || start + t >= context_length) return;
  cache[(static_cast<int64_t>(start) + t) * width + i] = rows[static_cast<int64_t>(t) * width + i];
}

namespace {

dim3 rows_grid(int32_t width, int32_t tokens) {
  return dim3(blocks_for(width, 256), static_cast<uint32_t>(tokens), 1);
}

}  // namespace

KernelResult launch_kernel_kv_cache_write(hipStream_t stream, float* cache, const float* row,
                                          int32_t position, int32_t width) {
  hipLaunchKernelGGL(kernel_kv_cache_write, dim3(blocks_for(width, 256)), dim3(256), 0, stream,
                     cache, row, position, width);
  return check_launch("kernel_kv_cache_write");
}

KernelResult launch_kernel_kv_cache_write_batch(hipStream_t stream, float* cache, const float* rows,
                                                int32_t start_position, int32_t token_count,
                                                int32_t width) {
  hipLaunchKernelGGL(kernel_kv_cache_write_batch, rows_grid(width, token_count), dim3(256), 0,
                     stream, cache, rows, start_position, token_count, width);
  return check_launch("kernel_kv_cache_write_batch");
}

KernelResult launch_kernel_kv_write_batch(hipStream_t stream, void* cache, const float* rows,
                                          int32_t start_position, int32_t token_count,
                                          int32_t context_length, int32_t width,
                                          int32_t cache_type) {
  if (cache_type != kKvCacheF16) {
    hipLaunchKernelGGL(kernel_kv_write_batch_f32, rows_grid(width, token_count), dim3(256), 0,
                       stream, static_cast<float*>(cache), rows, start_position, token_count,
                       context_length, width);
    return check_launch("kernel_kv_write_batch_f32");
  }
  hipLaunchKernelGGL(kernel_kv_write_batch, rows_grid(width, token_count), dim3(256), 0, stream,
                     static_cast<__half*>(cache), rows, start_position, token_count, context_length,
                     width);
  return check_launch("kernel_kv_write_batch");
}

PARVELIN_REGISTER_KERNEL(kernel_kv_cache_write);
PARVELIN_REGISTER_KERNEL(kernel_kv_cache_write_batch);
PARVELIN_REGISTER_KERNEL(kernel_kv_write_batch);
PARVELIN_REGISTER_KERNEL(kernel_kv_write_batch_f32);

}  // namespace parvelin::kernels
