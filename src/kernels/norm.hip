// Normalisation kernels: one block of 256 threads per row (or head); the threads stride over the
// row, reduce through shared memory, then write. In-place use is safe because every thread
// rewrites only the elements it read, after the reduction has finished.
#include "gpu/hip.h"
#include "gpu/kernel_registry.h"
#include "kernels/block_reduce.h"
#include "kernels/launch_check.h"
#include "kernels/norm.h"

namespace parvelin::kernels {

namespace {

// 1 / sqrt(mean square + eps) of row[0..n).
__device__ __forceinline__ float inverse_rms(const float* row, int n, float eps, float* partial) {
  float squares = 0.0f;
  for (int i = threadIdx.x; i < n; i += blockDim.x) squares += row[i] * row[i];
  const float total = block_sum_256(squares, partial);
  return 1.0f / sqrtf(total / static_cast<float>(n) + eps);
}

// out = row / rms(row) (* weight when given).
__device__ __forceinline__ void rms_row(const float* row, const float* weight, float* out, int n,
                                        float eps, float* partial) {
  const float scale = inverse_rms(row, n, eps, partial);
  for (int i = threadIdx.x; i < n; i += blockDim.x) {
    const float v = row[i] * scale;
    out[i] = weight != nullptr ? v * weight[i] : v;
  }
}

__device__ __forceinline__ void layer_norm_row(const float* row, const float* weight,
                                               const float* bias, float* out, int n, float eps,
                                               float* sums, float* centred) {
  float sum = 0.0f;
  for (int i = threadIdx.x; i < n; i += blockDim.x) sum += row[i];
  const float mean = block_sum_256(sum, sums) / static_cast<float>(n);
  float squares = 0.0f;
  for (int i = threadIdx.x; i < n; i += blockDim.x) {
    const float d = row[i] - mean;
    squares += d * d;
  }
  const float variance = block_sum_256(squares, centred) / static_cast<float>(n);
  const float scale = 1.0f / sqrtf(variance + eps);
  for (int i = threadIdx.x; i < n; i += blockDim.x) {
    out[i] = (row[i] - mean) * scale * weight[i] + bias[i];
  }
}

__device__ __forceinline__ int64_t row_start(int64_t row, int64_t width) { return row * width; }

}  // namespace

__global__ void kernel_rms_norm(const float* x, const float* weight, float* out, int n, float eps) {
  __shared__ float partial[kNormBlock];
  rms_row(x, weight, out, n, eps, partial);
}

__global__ void kernel_rms_norm_batch(const float* x, const float* weight, float* out, int n,
                                      int rows, float eps) {
  __shared__ float partial[kNormBlock];
  if (static_cast<int>(blockIdx.x) >= rows) return;
  const int64_t at = row_start(blockIdx.x, n);
  rms_row(x + at, weight, out + at, n, eps, partial);
}

__global__ void kernel_rms_norm_w_batch(const float* x, const float* weight, float* out, int n,
                                        int rows, float eps) {
  __shared__ float partial[kNormBlock];
  if (static_cast<int>(blockIdx.x) >= rows) return;
  const int64_t at = row_start(blockIdx.x, n);
  rms_row(x + at, weight, out + at, n, eps, partial);
}

__global__ void kernel_rms_norm_nw(float* out, const float* x, int n, float eps) {
  __shared__ float partial[kNormBlock];
  rms_row(x, nullptr, out, n, eps, partial);
}

__global__ void kernel_rms_norm_nw_batch(float* out, const float* x, int n, int rows, float eps) {
  __shared__ float partial[kNormBlock];
  if (static_cast<int>(blockIdx.x) >= rows) return;
  const int64_t at = row_start(blockIdx.x, n);
  rms_row(x + at, nullptr, out + at, n, eps, partial);
}

__global__ void kernel_rms_prefix_batch(float* x, int row_stride, const float* weight, int n,
                                        int rows, float eps) {
  __shared__ float partial[kNormBlock];
  if (static_cast<int>(blockIdx.x) >= rows) return;
  float* row = x + row_start(blockIdx.x, row_stride);
  rms_row(row, weight, row, n, eps, partial);
}

__global__ void kernel_layer_norm(const float* x, const float* weight, const float* bias,
                                  float* out, int n, float eps) {
  __shared__ float sums[kNormBlock];
  __shared__ float centred[kNormBlock];
  layer_norm_row(x, weight, bias, out, n, eps, sums, centred);
}

__global__ void kernel_layer_norm_batch(float* x, const float* weight, const float* bias, int n,
                                        int rows, float eps) {
  __shared__ float sums[kNormBlock];
  __shared__ float centred[kNormBlock];
  if (static_cast<int>(blockIdx.x) >= rows) return;
  float* row = x + row_start(blockIdx.x, n);
  layer_norm_row(row, weight, bias, row, n, eps, sums, centred);
}

__global__ void kernel_per_head_rms_nw(float* x, int head_dim, float eps) {
  __shared__ float partial[kNormBlock];
  float* head = x + row_start(blockIdx.x, head_dim);
  rms_row(head, nullptr, head, head_dim, eps, partial);
}

__global__ void kernel_per_head_rms_nw_batch(float* x, int heads, int head_dim, int tokens,
                                             float eps) {
  __shared__ float partial[kNormBlock];
  if (static_cast<int>(blockIdx.y) >= tokens) return;
  const int64_t head_index = static_cast<int64_t>(blockIdx.y) * heads + blockIdx.x;
  float* head = x + row_start(head_index, head_dim);
  rms_row(head, nullptr, head, head_dim, eps, partial);
}

__global__ void kernel_rms_norm_silu_gate(float* out, const float* x, const float* weight,
                                          const float* gate, int rows, int width, float eps) {
  __shared__ float partial[kNormBlock];
  if (static_cast<int>(blockIdx.x) >= rows) return;
  const int64_t at = row_start(blockIdx.x, width);
  const float scale = inverse_rms(x + at, width, eps, partial);
  for (int i = threadIdx.x; i < width; i += blockDim.x) {
    const float g = gate[at + i];
    out[at + i] = x[at + i] * scale * weight[i] * (g / (1.0f + expf(-g)));
  }
}

namespace {

const dim3 kBlock(kNormBlock);

dim3 one_block_per(int32_t rows, int32_t tokens = 1) {
  return dim3(static_cast<uint32_t>(rows), static_cast<uint32_t>(tokens), 1);
}

}  // namespace

KernelResult launch_kernel_rms_norm(hipStream_t stream, const float* x, const float* weight,
                                    float* out, int32_t n, float eps) {
  hipLaunchKernelGGL(kernel_rms_norm, dim3(1), kBlock, 0, stream, x, weight, out, n, eps);
  return check_launch("kernel_rms_norm");
}

KernelResult launch_kernel_rms_norm_batch(hipStream_t stream, const float* x, const float* weight,
                                          float* out, int32_t n, int32_t rows, float eps) {
  hipLaunchKernelGGL(kernel_rms_norm_batch, one_block_per(rows), kBlock, 0, stream, x, weight, out,
                     n, rows, eps);
  return check_launch("kernel_rms_norm_batch");
}

KernelResult launch_kernel_rms_norm_w_batch(hipStream_t stream, const float* x, const float* weight,
                                            float* out, int32_t n, int32_t rows, float eps) {
  hipLaunchKernelGGL(kernel_rms_norm_w_batch, one_block_per(rows), kBlock, 0, stream, x, weight,
                     out, n, rows, eps);
  return check_launch("kernel_rms_norm_w_batch");
}

KernelResult launch_kernel_rms_norm_nw(hipStream_t stream, float* out, const float* x, int32_t n,
                                       float eps) {
  hipLaunchKernelGGL(kernel_rms_norm_nw, dim3(1), kBlock, 0, stream, out, x, n, eps);
  return check_launch("kernel_rms_norm_nw");
}

KernelResult launch_kernel_rms_norm_nw_batch(hipStream_t stream, float* out, const float* x,
                                             int32_t n, int32_t rows, float eps) {
  hipLaunchKernelGGL(kernel_rms_norm_nw_batch, one_block_per(rows), kBlock, 0, stream, out, x, n,
                     rows, eps);
  return check_launch("kernel_rms_norm_nw_batch");
}

KernelResult launch_kernel_rms_prefix_batch(hipStream_t stream, float* x, int32_t row_stride,
                                            const float* weight, int32_t n, int32_t rows,
                                            float eps) {
  hipLaunchKernelGGL(kernel_rms_prefix_batch, one_block_per(rows), kBlock, 0, stream, x, row_stride,
                     weight, n, rows, eps);
  return check_launch("kernel_rms_prefix_batch");
}

KernelResult launch_kernel_layer_norm(hipStream_t stream, const float* x, const float* weight,
                                      const float* bias, float* out, int32_t n, float eps) {
  hipLaunchKernelGGL(kernel_layer_norm, dim3(1), kBlock, 0, stream, x, weight, bias, out, n, eps);
  return check_launch("kernel_layer_norm");
}

KernelResult launch_kernel_layer_norm_batch(hipStream_t stream, float* x, const float* weight,
                                            const float* bias, int32_t n, int32_t rows, float eps) {
  hipLaunchKernelGGL(kernel_layer_norm_batch, one_block_per(rows), kBlock, 0, stream, x, weight,
                     bias, n, rows, eps);
  return check_launch("kernel_layer_norm_batch");
}

KernelResult launch_kernel_per_head_rms_nw(hipStream_t stream, float* x, int32_t heads,
                                           int32_t head_dim, float eps) {
  hipLaunchKernelGGL(kernel_per_head_rms_nw, one_block_per(heads), kBlock, 0, stream, x, head_dim,
                     eps);
  return check_launch("kernel_per_head_rms_nw");
}

KernelResult launch_kernel_per_head_rms_nw_batch(hipStream_t stream, float* x, int32_t heads,
                                                 int32_t head_dim, int32_t tokens, float eps) {
  hipLaunchKernelGGL(kernel_per_head_rms_nw_batch, one_block_per(heads, tokens), kBlock, 0, stream,
                     x, heads, head_dim, tokens, eps);
  return check_launch("kernel_per_head_rms_nw_batch");
}

KernelResult launch_kernel_rms_norm_silu_gate(hipStream_t stream, float* out, const float* x,
                                              const float* weight, const float* gate, int32_t rows,
                                              int32_t width, float eps) {
  hipLaunchKernelGGL(kernel_rms_norm_silu_gate, one_block_per(rows), kBlock, 0, stream, out, x,
                     weight, gate, rows, width, eps);
  return check_launch("kernel_rms_norm_silu_gate");
}

PARVELIN_REGISTER_KERNEL(kernel_rms_norm);
PARVELIN_REGISTER_KERNEL(kernel_rms_norm_batch);
PARVELIN_REGISTER_KERNEL(kernel_rms_norm_w_batch);
PARVELIN_REGISTER_KERNEL(kernel_rms_norm_nw);
PARVELIN_REGISTER_KERNEL(kernel_rms_norm_nw_batch);
PARVELIN_REGISTER_KERNEL(kernel_rms_prefix_batch);
PARVELIN_REGISTER_KERNEL(kernel_layer_norm);
PARVELIN_REGISTER_KERNEL(kernel_layer_norm_batch);
PARVELIN_REGISTER_KERNEL(kernel_per_head_rms_nw);
PARVELIN_REGISTER_KERNEL(kernel_per_head_rms_nw_batch);
PARVELIN_REGISTER_KERNEL(kernel_rms_norm_silu_gate);

}  // namespace parvelin::kernels
