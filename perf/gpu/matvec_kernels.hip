#include "gpu/device_math.h"
#include "matvec_kernels.h"

namespace parvelin::gpu::bench {
namespace {

constexpr int kWavesPerBlock = 8;

__global__ void __launch_bounds__(256)
    kernel_matvec_wave_per_row(const float* a, const float* x, float* y, int rows, int cols) {
  const int row = static_cast<int>(blockIdx.x) * kWavesPerBlock + static_cast<int>(threadIdx.y);
  if (row >= rows) return;
  const float* a_row = a + static_cast<size_t>(row) * cols;
  float sum = 0.0f;
  for (int c = static_cast<int>(threadIdx.x); c < cols; c += 32) sum += a_row[c] * x[c];
  sum = wave_reduce_sum(sum);
  if (threadIdx.x == 0) y[row] = sum;
}

__global__ void kernel_matvec_thread_per_row(const float* a, const float* x, float* y, int rows,
                                             int cols) {
  const int row = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
  if (row >= rows) return;
  const float* a_row = a + static_cast<size_t>(row) * cols;
  float sum = 0.0f;
  for (int c = 0; c < cols; ++c) sum += a_row[c] * x[c];
  y[row] = sum;
}

}  // namespace

void launch_matvec_wave_per_row(const float* a, const float* x, float* y, int rows, int cols,
                                hipStream_t stream) {
  hipLaunchKernelGGL(kernel_matvec_wave_per_row, dim3((rows + kWavesPerBlock - 1) / kWavesPerBlock),
                     dim3(32, kWavesPerBlock), 0, stream, a, x, y, rows, cols);
}

void launch_matvec_thread_per_row(const float* a, const float* x, float* y, int rows, int cols,
                                  hipStream_t stream) {
  hipLaunchKernelGGL(kernel_matvec_thread_per_row, dim3((rows + 255) / 256), dim3(256), 0, stream,
                     a, x, y, rows, cols);
}

}  // namespace parvelin::gpu::bench

namespace parvelin::gpu::bench {
namespace {

__global__ void kernel_empty() {}

__global__ void kernel_shuffle_rounds(float* out, int rounds) {
  float v = static_cast<float>(threadIdx.x);
  for (int r = 0; r < rounds; ++r) v += __shfl_xor(v, 1 << (r % 5), 32);
  out[blockIdx.x * blockDim.x + threadIdx.x] = v;
}

__global__ void kernel_barrier_rounds(float* out, int rounds) {
  float v = static_cast<float>(threadIdx.x);
  for (int r = 0; r < rounds; ++r) {
    v += 1.0f;
    __syncthreads();
  }
  out[blockIdx.x * blockDim.x + threadIdx.x] = v;
}

}  // namespace

void launch_shuffle_rounds(float* out, int blocks, int rounds, hipStream_t stream) {
  hipLaunchKernelGGL(kernel_shuffle_rounds, dim3(blocks), dim3(256), 0, stream, out, rounds);
}

void launch_barrier_rounds(float* out, int blocks, int rounds, hipStream_t stream) {
  hipLaunchKernelGGL(kernel_barrier_rounds, dim3(blocks), dim3(256), 0, stream, out, rounds);
}

void launch_empty(int blocks, int threads, hipStream_t stream) {
  hipLaunchKernelGGL(kernel_empty, dim3(blocks), dim3(threads), 0, stream);
}

}  // namespace parvelin::gpu::bench
