// Elementwise and activation kernels: one element per thread, 256 threads a block.
#include "gpu/hip.h"
#include "gpu/kernel_registry.h"
#include "kernels/elementwise.h"
#include "kernels/launch_check.h"

namespace parvelin::kernels {

namespace {

constexpr int kBlock = 256;

__device__ __forceinline__ float sigmoid_of(float v) { return 1.0f / (1.0f + expf(-v)); }

__device__ __forceinline__ int64_t flat_index() {
  return static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
}

}  // namespace

__global__ void kernel_silu_mul(float* gate, const float* up, int n) {
  const int64_t i = flat_index();
  if (i >= n) return;
  const float g = gate[i];
  gate[i] = g * sigmoid_of(g) * up[i];
}

__global__ void kernel_silu_mul_batch(float* gate, const float* up, int n, int tokens) {
  const int64_t i = flat_index();
  if (i >= static_cast<int64_t>(n) * tokens) return;
  const float g = gate[i];
  gate[i] = g * sigmoid_of(g) * up[i];
}

__global__ void kernel_vec_add(float* out, const float* a, const float* b, int n) {
  const int64_t i = flat_index();
  if (i < n) out[i] = a[i] + b[i];
}

__global__ void kernel_vec_add_batch(float* out, const float* a, const float* b, int n,
                                     int tokens) {
  const int64_t i = flat_index();
  if (i >= n || static_cast<int>(blockIdx.y) >= tokens) return;
  const int64_t at = static_cast<int64_t>(blockIdx.y) * n + i;
  out[at] = a[at] + b[at];
}

__global__ void kernel_vec_add_batch_flat(float* out, const float* a, const float* b, int n,
                                          int tokens) {
  const int64_t i = flat_index();
  if (i < static_cast<int64_t>(n) * tokens) out[i] = a[i] + b[i];
}

__global__ void kernel_vec_scaled_add_inplace(float* y, const float* x, float scale, int n) {
  const int64_t i = flat_index();
  if (i < n) y[i] += scale * x[i];
}

__global__ void kernel_weighted_sum(const float* expert_outputs, const float* weights, float* out,
                                    int n, int count) {
  const int64_t i = flat_index();
  if (i >= n) return;
  float sum = 0.0f;
  for (int k = 0; k < count; ++k)
    sum += weights[k] * expert_outputs[static_cast<int64_t>(k) * n + i];
  out[i] = sum;
}

__global__ void kernel_sigmoid(float* x, int n) {
  const int64_t i = flat_index();
  if (i < n) x[i] = sigmoid_of(x[i]);
}

__global__ void kernel_sigmoid_mul(float* x, const float* gate, int n) {
  const int64_t i = flat_index();
  if (i < n) x[i] *= sigmoid_of(gate[i]);
}

__global__ void kernel_sigmoid_scalar_mul(float* x, const float* gate, int n) {
  const int64_t i = flat_index();
  if (i < n) x[i] *= sigmoid_of(gate[0]);
}

KernelResult launch_kernel_silu_mul(hipStream_t stream, float* gate, const float* up, int32_t n) {
  hipLaunchKernelGGL(kernel_silu_mul, dim3(blocks_for(n, kBlock)), dim3(kBlock), 0, stream, gate,
                     up, n);
  return check_launch("kernel_silu_mul");
}

KernelResult launch_kernel_silu_mul_batch(hipStream_t stream, float* gate, const float* up,
                                          int32_t n, int32_t tokens) {
  const uint32_t grid = blocks_for(static_cast<int64_t>(n) * tokens, kBlock);
  hipLaunchKernelGGL(kernel_silu_mul_batch, dim3(grid), dim3(kBlock), 0, stream, gate, up, n,
                     tokens);
  return check_launch("kernel_silu_mul_batch");
}

KernelResult launch_kernel_vec_add(hipStream_t stream, float* out, const float* a, const float* b,
                                   int32_t n) {
  hipLaunchKernelGGL(kernel_vec_add, dim3(blocks_for(n, kBlock)), dim3(kBlock), 0, stream, out, a,
                     b, n);
  return check_launch("kernel_vec_add");
}

KernelResult launch_kernel_vec_add_batch(hipStream_t stream, float* out, const float* a,
                                         const float* b, int32_t n, int32_t tokens) {
  const dim3 grid(blocks_for(n, kBlock), static_cast<uint32_t>(tokens), 1);
  hipLaunchKernelGGL(kernel_vec_add_batch, grid, dim3(kBlock), 0, stream, out, a, b, n, tokens);
  return check_launch("kernel_vec_add_batch");
}

KernelResult launch_kernel_vec_add_batch_flat(hipStream_t stream, float* out, const float* a,
                                              const float* b, int32_t n, int32_t tokens) {
  const uint32_t grid = blocks_for(static_cast<int64_t>(n) * tokens, kBlock);
  hipLaunchKernelGGL(kernel_vec_add_batch_flat, dim3(grid), dim3(kBlock), 0, stream, out, a, b, n,
                     tokens);
  return check_launch("kernel_vec_add_batch_flat");
}

KernelResult launch_kernel_vec_scaled_add_inplace(hipStream_t stream, float* y, const float* x,
                                                  float scale, int32_t n) {
  hipLaunchKernelGGL(kernel_vec_scaled_add_inplace, dim3(blocks_for(n, kBlock)), dim3(kBlock), 0,
                     stream, y, x, scale, n);
  return check_launch("kernel_vec_scaled_add_inplace");
}

KernelResult launch_kernel_weighted_sum(hipStream_t stream, const float* expert_outputs,
                                        const float* weights, float* out, int32_t n,
                                        int32_t count) {
  hipLaunchKernelGGL(kernel_weighted_sum, dim3(blocks_for(n, kBlock)), dim3(kBlock), 0, stream,
                     expert_outputs, weights, out, n, count);
  return check_launch("kernel_weighted_sum");
}

KernelResult launch_kernel_sigmoid(hipStream_t stream, float* x, int32_t n) {
  hipLaunchKernelGGL(kernel_sigmoid, dim3(blocks_for(n, kBlock)), dim3(kBlock), 0, stream, x, n);
  return check_launch("kernel_sigmoid");
}

KernelResult launch_kernel_sigmoid_mul(hipStream_t stream, float* x, const float* gate, int32_t n) {
  hipLaunchKernelGGL(kernel_sigmoid_mul, dim3(blocks_for(n, kBlock)), dim3(kBlock), 0, stream, x,
                     gate, n);
  return check_launch("kernel_sigmoid_mul");
}

KernelResult launch_kernel_sigmoid_scalar_mul(hipStream_t stream, float* x, const float* gate,
                                              int32_t n) {
  hipLaunchKernelGGL(kernel_sigmoid_scalar_mul, dim3(blocks_for(n, kBlock)), dim3(kBlock), 0,
                     stream, x, gate, n);
  return check_launch("kernel_sigmoid_scalar_mul");
}

PARVELIN_REGISTER_KERNEL(kernel_silu_mul);
PARVELIN_REGISTER_KERNEL(kernel_silu_mul_batch);
PARVELIN_REGISTER_KERNEL(kernel_vec_add);
PARVELIN_REGISTER_KERNEL(kernel_vec_add_batch);
PARVELIN_REGISTER_KERNEL(kernel_vec_add_batch_flat);
PARVELIN_REGISTER_KERNEL(kernel_vec_scaled_add_inplace);
PARVELIN_REGISTER_KERNEL(kernel_weighted_sum);
PARVELIN_REGISTER_KERNEL(kernel_sigmoid);
PARVELIN_REGISTER_KERNEL(kernel_sigmoid_mul);
PARVELIN_REGISTER_KERNEL(kernel_sigmoid_scalar_mul);

}  // namespace parvelin::kernels
