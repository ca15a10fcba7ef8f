#include "gpu/device_math.h"
#include "gpu/selfcheck/sample_kernels.h"

namespace parvelin::gpu::selfcheck {
namespace {

constexpr int kBlockSumThreads = 256;
constexpr int kReverseWidth = 128;

__global__ void __launch_bounds__(256) kernel_block_sum(const float* in, float* out) {
  __shared__ float partial[kBlockSumThreads];
  const int t = static_cast<int>(threadIdx.x);
  partial[t] = in[blockIdx.x * kBlockSumThreads + t];
  __syncthreads();
  for (int stride = kBlockSumThreads / 2; stride > 0; stride /= 2) {
    if (t < stride) partial[t] += partial[t + stride];
    __syncthreads();
  }
  if (t == 0) out[blockIdx.x] = partial[0];
}

__global__ void kernel_wave_sum(const float* in, float* out) {
  const unsigned wave = (blockIdx.x * blockDim.x + threadIdx.x) / 32;
  const float total = wave_reduce_sum(in[blockIdx.x * blockDim.x + threadIdx.x]);
  if (threadIdx.x % 32 == 0) out[wave] = total;
}

__global__ void kernel_atomic_count(unsigned* count, float* total) {
  atomicAdd(count, 1u);
  atomicAdd(total, 0.5f);
}

__global__ void kernel_reverse_rows(float* data) {
  HIP_DYNAMIC_SHARED(float, row)
  const int t = static_cast<int>(threadIdx.x);
  float* base = data + blockIdx.x * kReverseWidth;
  row[t] = base[t];
  __syncthreads();
  base[t] = row[kReverseWidth - 1 - t];
}

__global__ void kernel_dot4(const int* a, const int* b, int* out, int n) {
  const int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
  if (i < n) out[i] = dot4_i8(a[i], b[i], i);
}

}  // namespace

void launch_block_sum(const float* in, float* out, int rows, hipStream_t stream) {
  hipLaunchKernelGGL(kernel_block_sum, dim3(rows), dim3(kBlockSumThreads), 0, stream, in, out);
}

void launch_wave_sum(const float* in, float* out, int waves, hipStream_t stream) {
  hipLaunchKernelGGL(kernel_wave_sum, dim3((waves + 3) / 4), dim3(128), 0, stream, in, out);
}

void launch_atomic_count(unsigned* count, float* total, int blocks, hipStream_t stream) {
  hipLaunchKernelGGL(kernel_atomic_count, dim3(blocks), dim3(256), 0, stream, count, total);
}

void launch_reverse_rows(float* data, int rows, hipStream_t stream) {
  hipLaunchKernelGGL(kernel_reverse_rows, dim3(rows), dim3(kReverseWidth),
                     kReverseWidth * sizeof(float), stream, data);
}

void launch_dot4(const int* a, const int* b, int* out, int n, hipStream_t stream) {
  hipLaunchKernelGGL(kernel_dot4, dim3((n + 63) / 64), dim3(64), 0, stream, a, b, out, n);
}

}  // namespace parvelin::gpu::selfcheck
