// Representation changes that never mix rows: precision conversion, embedding lookup,
// activation quantisation (Q8 activation layout and Q8_K rows) and weight expansion to F16.
#include "gpu/device_math.h"
#include "gpu/hip.h"
#include "gpu/kernel_registry.h"
#include "kernels/conversion.h"
#include "kernels/launch_check.h"
#include "kernels/quant_blocks.h"

namespace parvelin::kernels {

__global__ void kernel_f16_to_f32(float* out, const uint16_t* in, int count) {
  const int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
  if (i < count) out[i] = half_bits_to_float(in[i]);
}

__global__ void kernel_f32_to_f16(uint16_t* out, const float* in, int count) {
  const int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
  if (i < count) out[i] = float_to_half_bits(in[i]);
}

__global__ void kernel_f32_to_f16_i64(uint16_t* out, const float* in, int64_t count) {
  const int64_t i = static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
  if (i < count) out[i] = float_to_half_bits(in[i]);
}

__global__ void kernel_embedding_lookup_f16(float* out, const uint16_t* table, int token,
                                            int dimension) {
  const int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
  if (i < dimension)
    out[i] = half_bits_to_float(table[static_cast<int64_t>(token) * dimension + i]);
}

// One wave quantises one group of 32 values by the Q8_0 reference rule; the wave maximum is
// exact, so every lane derives the same scale as a sequential pass would.
__device__ inline void quantize_q8_group(const float* in, int8_t* quants, float* scale) {
  const int lane = static_cast<int>(threadIdx.x);
  const float v = in[lane];
  const float amax = wave_reduce_max(fabsf(v));
  const float d = q8_0_group_scale(amax);
  quants[lane] = q8_0_quant(v, q8_0_inverse_scale(d));
  if (lane == 0) *scale = d;
}

__global__ void kernel_quantize_f32_q8(const float* in, int8_t* quants, float* scales, int count) {
  (void)count;
  const int64_t group = blockIdx.x;
  quantize_q8_group(in + group * kQ8GroupSize, quants + group * kQ8GroupSize, scales + group);
}

__global__ void kernel_quantize_q8_batch(const float* in, int8_t* quants, float* scales,
                                         int dimension, int token_count) {
  (void)token_count;
  const int64_t base = static_cast<int64_t>(blockIdx.y) * dimension + blockIdx.x * kQ8GroupSize;
  quantize_q8_group(in + base, quants + base, scales + base / kQ8GroupSize);
}

// One 256-thread block builds one Q8_K block. Shared memory: the magnitudes and indices of the
// arg-max reduction (the index array is reused for the quants) and the chosen signed maximum.
__device__ inline void quantize_q8k_block(const float* in, uint8_t* out) {
  __shared__ float magnitude[kSuperBlock];
  __shared__ int slot[kSuperBlock];
  __shared__ float signed_max;
  const int t = static_cast<int>(threadIdx.x);
  const float v = in[t];
  magnitude[t] = fabsf(v);
  slot[t] = t;
  __syncthreads();
  for (int stride = kSuperBlock / 2; stride > 0; stride /= 2) {
    if (t < stride) {
      const float other = magnitude[t + stride];
      // Strictly larger wins; on a tie the lower index wins, as in a first-to-last scan.
      if (other > magnitude[t] || (other == magnitude[t] && slot[t + stride] < slot[t])) {
        magnitude[t] = other;
        slot[t] = slot[t + stride];
      }
    }
    __syncthreads();
  }
  if (t == 0) signed_max = in[slot[0]];
  __syncthreads();
  const bool all_zero = magnitude[0] == 0.0f;
  const float iscale = all_zero ? 0.0f : q8k_inverse_scale(signed_max);
  const int8_t q = all_zero ? int8_t{0} : q8k_quant(v, iscale);
  out[q8k::kQs + t] = static_cast<uint8_t>(q);
  __syncthreads();
  slot[t] = q;
  __syncthreads();
  if (t < kSuperBlock / 16) {
    int sum = 0;
    for (int k = 0; k < 16; ++k) sum += slot[t * 16 + k];
    const auto sum16 = static_cast<uint16_t>(static_cast<int16_t>(sum));
    __builtin_memcpy(out + q8k::kBsums + 2 * t, &sum16, 2);
  }
  if (t == 0) {
    const float d = all_zero ? 0.0f : 1.0f / iscale;
    __builtin_memcpy(out + q8k::kD, &d, 4);
  }
}

__global__ void kernel_q8k_quantize_rows(uint8_t* out, const float* in, int dimension,
                                         int row_count) {
  (void)row_count;
  const int64_t row = blockIdx.y;
  const int64_t blocks_per_row = dimension / kSuperBlock;
  quantize_q8k_block(in + row * dimension + blockIdx.x * kSuperBlock,
                     out + (row * blocks_per_row + blockIdx.x) * kQ8KBlockBytes);
}

__global__ void kernel_q8k_quantize_indexed(uint8_t* out, const float* in, const int* row_indices,
                                            int dimension, int row_count) {
  (void)row_count;
  const int64_t row = blockIdx.y;
  const int64_t source = row_indices[row];
  const int64_t blocks_per_row = dimension / kSuperBlock;
  quantize_q8k_block(in + source * dimension + blockIdx.x * kSuperBlock,
                     out + (row * blocks_per_row + blockIdx.x) * kQ8KBlockBytes);
}

// Block b of the grid expands weight block b (rows are whole blocks, so the matrix is one run
// of blocks). The 64 bytes of shared memory hold the eight sub-block scales and mins.
__global__ void kernel_q5k_dequant_to_f16(uint16_t* out, const uint8_t* weights, int rows,
                                          int cols) {
  (void)rows;
  (void)cols;
  __shared__ float scale[8];
  __shared__ float min[8];
  const int64_t b = blockIdx.x;
  const uint8_t* block = weights + b * kQ5KBlockBytes;
  const int t = static_cast<int>(threadIdx.x);
  if (t < 8) {
    int sc, m;
    k4_scale_min(block + q5k::kScales, t, sc, m);
    scale[t] = load_half(block + q5k::kD) * static_cast<float>(sc);
    min[t] = load_half(block + q5k::kDmin) * static_cast<float>(m);
  }
  __syncthreads();
  const int sub = t / 32;
  const uint8_t byte = block[q5k::kQs + (t / 64) * 32 + t % 32];
  const int low = sub % 2 ? byte >> 4 : byte & 0x0f;
  const int high = (block[q5k::kQh + t % 32] >> sub) & 1;
  out[b * kSuperBlock + t] =
      float_to_half_bits(scale[sub] * static_cast<float>(low + 16 * high) - min[sub]);
}

__global__ void kernel_q6k_dequant_to_f16(uint16_t* out, const uint8_t* weights, int rows,
                                          int cols) {
  (void)rows;
  (void)cols;
  const int64_t b = blockIdx.x;
  const int t = static_cast<int>(threadIdx.x);
  out[b * kSuperBlock + t] = float_to_half_bits(q6k_value(weights + b * kQ6KBlockBytes, t));
}

__global__ void kernel_q8_0_dequant_to_f16(uint16_t* out, const uint8_t* weights, int rows,
                                           int cols) {
  const int64_t total = static_cast<int64_t>(rows) * cols;
  const int64_t e = static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
  if (e >= total) return;
  out[e] = float_to_half_bits(q8_0_value(weights + (e / kQ8GroupSize) * kQ8_0BlockBytes,
                                         static_cast<int>(e % kQ8GroupSize)));
}

// Each launcher reports the launch's own result right after submitting it, so that a refused
// launch never passes as success.
KernelResult launch_kernel_f16_to_f32(hipStream_t stream, float* out, const uint16_t* in,
                                      int count) {
  hipLaunchKernelGGL(kernel_f16_to_f32, dim3(blocks_for(count, 256)), dim3(256), 0, stream, out, in,
                     count);
  return check_launch("kernel_f16_to_f32");
}

KernelResult launch_kernel_f32_to_f16(hipStream_t stream, uint16_t* out, const float* in,
                                      int count) {
  hipLaunchKernelGGL(kernel_f32_to_f16, dim3(blocks_for(count, 256)), dim3(256), 0, stream, out, in,
                     count);
  return check_launch("kernel_f32_to_f16");
}

KernelResult launch_kernel_f32_to_f16_i64(hipStream_t stream, uint16_t* out, const float* in,
                                          int64_t count) {
  const auto blocks = static_cast<uint32_t>((count + 255) / 256);
  hipLaunchKernelGGL(kernel_f32_to_f16_i64, dim3(blocks), dim3(256), 0, stream, out, in, count);
  return check_launch("kernel_f32_to_f16_i64");
}

KernelResult launch_kernel_embedding_lookup_f16(hipStream_t stream, float* out,
                                                const uint16_t* table, int token, int dimension) {
  hipLaunchKernelGGL(kernel_embedding_lookup_f16, dim3(blocks_for(dimension, 256)), dim3(256), 0,
                     stream, out, table, token, dimension);
  return check_launch("kernel_embedding_lookup_f16");
}

KernelResult launch_kernel_quantize_f32_q8(hipStream_t stream, const float* in, int8_t* quants,
                                           float* scales, int count) {
  hipLaunchKernelGGL(kernel_quantize_f32_q8, dim3(count / kQ8GroupSize), dim3(kWaveSize), 0, stream,
                     in, quants, scales, count);
  return check_launch("kernel_quantize_f32_q8");
}

KernelResult launch_kernel_quantize_q8_batch(hipStream_t stream, const float* in, int8_t* quants,
                                             float* scales, int dimension, int token_count) {
  hipLaunchKernelGGL(kernel_quantize_q8_batch, dim3(dimension / kQ8GroupSize, token_count),
                     dim3(kWaveSize), 0, stream, in, quants, scales, dimension, token_count);
  return check_launch("kernel_quantize_q8_batch");
}

KernelResult launch_kernel_q8k_quantize_rows(hipStream_t stream, uint8_t* out, const float* in,
                                             int dimension, int row_count) {
  hipLaunchKernelGGL(kernel_q8k_quantize_rows, dim3(dimension / kSuperBlock, row_count),
                     dim3(kSuperBlock), 0, stream, out, in, dimension, row_count);
  return check_launch("kernel_q8k_quantize_rows");
}

KernelResult launch_kernel_q8k_quantize_indexed(hipStream_t stream, uint8_t* out, const float* in,
                                                const int* row_indices, int dimension,
                                                int row_count) {
  hipLaunchKernelGGL(kernel_q8k_quantize_indexed, dim3(dimension / kSuperBlock, row_count),
                     dim3(kSuperBlock), 0, stream, out, in, row_indices, dimension, row_count);
  return check_launch("kernel_q8k_quantize_indexed");
}

KernelResult launch_kernel_q5k_dequant_to_f16(hipStream_t stream, uint16_t* out,
                                              const uint8_t* weights, int rows, int cols) {
  hipLaunchKernelGGL(kernel_q5k_dequant_to_f16, dim3((cols / kSuperBlock) * rows),
                     dim3(kSuperBlock), 0, stream, out, weights, rows, cols);
  return check_launch("kernel_q5k_dequant_to_f16");
}

KernelResult launch_kernel_q6k_dequant_to_f16(hipStream_t stream, uint16_t* out,
                                              const uint8_t* weights, int rows, int cols) {
  hipLaunchKernelGGL(kernel_q6k_dequant_to_f16, dim3((cols / kSuperBlock) * rows),
                     dim3(kSuperBlock), 0, stream, out, weights, rows, cols);
  return check_launch("kernel_q6k_dequant_to_f16");
}

KernelResult launch_kernel_q8_0_dequant_to_f16(hipStream_t stream, uint16_t* out,
                                               const uint8_t* weights, int rows, int cols) {
  const auto blocks = static_cast<uint32_t>((static_cast<int64_t>(rows) * cols + 255) / 256);
  hipLaunchKernelGGL(kernel_q8_0_dequant_to_f16, dim3(blocks), dim3(256), 0, stream, out, weights,
                     rows, cols);
  return check_launch("kernel_q8_0_dequant_to_f16");
}

PARVELIN_REGISTER_KERNEL(kernel_f16_to_f32);
PARVELIN_REGISTER_KERNEL(kernel_f32_to_f16);
PARVELIN_REGISTER_KERNEL(kernel_f32_to_f16_i64);
PARVELIN_REGISTER_KERNEL(kernel_embedding_lookup_f16);
PARVELIN_REGISTER_KERNEL(kernel_quantize_f32_q8);
PARVELIN_REGISTER_KERNEL(kernel_quantize_q8_batch);
PARVELIN_REGISTER_KERNEL(kernel_q8k_quantize_rows);
PARVELIN_REGISTER_KERNEL(kernel_q8k_quantize_indexed);
PARVELIN_REGISTER_KERNEL(kernel_q5k_dequant_to_f16);
PARVELIN_REGISTER_KERNEL(kernel_q6k_dequant_to_f16);
PARVELIN_REGISTER_KERNEL(kernel_q8_0_dequant_to_f16);

}  // namespace parvelin::kernels
