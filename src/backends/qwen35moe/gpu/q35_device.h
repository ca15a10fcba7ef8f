// Device helpers shared by the Qwen3.5-MoE kernels: activation functions, the Q8 rule, 4-bit
// block dot products against Q8 activations and block-wide reductions. Waves are 32 lanes.
#pragma once

#include <cstdint>

#include "gpu/device_math.h"
#include "gpu/hip.h"
#include "storage/fp4_layout.h"

namespace parvelin::qwen35moe {

inline constexpr int kWave = 32;
inline constexpr int kQ8Group = 32;

__device__ __forceinline__ float silu(float x) { return x / (1.0f + expf(-x)); }
__device__ __forceinline__ float sigmoid(float x) { return 1.0f / (1.0f + expf(-x)); }
// The published softplus, linear above 20 where exp would only add rounding.
__device__ __forceinline__ float softplus(float x) { return x > 20.0f ? x : log1pf(expf(x)); }

__device__ __forceinline__ int wave_lane() { return static_cast<int>(threadIdx.x) % kWave; }
__device__ __forceinline__ int flat_thread() {
  return static_cast<int>(threadIdx.y * blockDim.x + threadIdx.x);
}
__device__ __forceinline__ int flat_wave() { return flat_thread() / kWave; }

// Q8 of one group held one value per lane by the 32 lanes of a wave (lane l holds value
// `base + l`): scale = max |x| / 127, q = round(x / scale), a zero scale giving zeros. Every lane
// of the wave must call it.
__device__ __forceinline__ void quantize_q8_wave(float value, int8_t* q8, float* scales,
                                                 int64_t base) {
  const float amax = wave_reduce_max(fabsf(value));
  const float scale = amax / 127.0f;
  const float inverse = scale != 0.0f ? 1.0f / scale : 0.0f;
  q8[base + wave_lane()] = static_cast<int8_t>(roundf(value * inverse));
  if (wave_lane() == 0) scales[base / kQ8Group] = scale;
}

// Signed 4-bit code to its integer magnitude -10..10.
__device__ __forceinline__ int fp4_signed_level(uint32_t code) {
  const int c = static_cast<int>(code & 7u);
  const int m = c <= 4 ? c : 2 * c - 4;
  return (code & 8u) != 0 ? -m : m;
}

// Four consecutive levels of one half of a block's codes, packed as four signed bytes.
__device__ __forceinline__ int fp4_levels4(const uint8_t* codes, int first, bool high) {
  uint32_t packed = 0;
  for (int j = 0; j < 4; ++j) {
    const uint8_t byte = codes[first + j];
    const uint32_t code = high ? (byte >> 4) : (byte & 0x0Fu);
    packed |= (static_cast<uint32_t>(fp4_signed_level(code)) & 0xFFu) << (8 * j);
  }
  return static_cast<int>(packed);
}

__device__ __forceinline__ int load_i8x4(const int8_t* values) {
  uint32_t packed = 0;
  for (int j = 0; j < 4; ++j)
    packed |= static_cast<uint32_t>(static_cast<uint8_t>(values[j])) << (8 * j);
  return static_cast<int>(packed);
}

// Integer dot products of the two 16-value halves of a block with 32 Q8 values.
__device__ __forceinline__ void fp4_half_dots(const uint8_t* block, const int8_t* q8, int& low,
                                              int& high) {
  low = 0;
  high = 0;
  for (int j = 0; j < 16; j += 4) {
    low = dot4_i8(fp4_levels4(block, j, false), load_i8x4(q8 + j), low);
    high = dot4_i8(fp4_levels4(block, j, true), load_i8x4(q8 + 16 + j), high);
  }
}

// Block (as the host decoder reads it) . the 32 Q8 values, without the activation scale.
template <bool kFast>
__device__ __forceinline__ float fp4_block_dot(const uint8_t* block, const int8_t* q8) {
  int low = 0;
  int high = 0;
  fp4_half_dots(block, q8, low, high);
  if (kFast) return static_cast<float>(low + high) * fp4::rocmfp4_scale(block[16]);
  return static_cast<float>(low) * fp4::rocmfp4_scale(block[16]) +
         static_cast<float>(high) * fp4::rocmfp4_scale(block[17]);
}

template <bool kFast>
__device__ __forceinline__ constexpr int fp4_block_bytes() {
  return kFast ? fp4::kRocmFp4FastBlockBytes : fp4::kRocmFp4BlockBytes;
}

// Partial dot of row `row` of a row-major 4-bit matrix with Q8 x: this lane's blocks start at
// `first` and step by `stride`.
template <bool kFast>
__device__ __forceinline__ float fp4_row_dot_rows(const uint8_t* weights, int64_t row,
                                                  int blocks_per_row, const int8_t* q8,
                                                  const float* scales, int first, int stride) {
  const int bytes = fp4_block_bytes<kFast>();
  const uint8_t* row_start = weights + row * blocks_per_row * bytes;
  float acc = 0.0f;
  for (int b = first; b < blocks_per_row; b += stride) {
    acc += fp4_block_dot<kFast>(row_start + static_cast<int64_t>(b) * bytes, q8 + b * kQ8Group) *
           scales[b];
  }
  return acc;
}

// The same for a tile16 matrix.
template <bool kFast>
__device__ __forceinline__ float fp4_row_dot_tiled(const uint8_t* weights, int64_t row,
                                                   int blocks_per_row, const int8_t* q8,
                                                   const float* scales, int first, int stride) {
  const int bytes = fp4_block_bytes<kFast>();
  float acc = 0.0f;
  for (int b = first; b < blocks_per_row; b += stride) {
    const uint64_t at = fp4::tile16_block_offset(row, b, blocks_per_row, bytes);
    acc += fp4_block_dot<kFast>(weights + at, q8 + b * kQ8Group) * scales[b];
  }
  return acc;
}

// Sum over every thread of the block through `partial` (one float per wave); all threads get
// the total and must all call it.
__device__ __forceinline__ float block_sum(float value, float* partial) {
  const int waves = static_cast<int>(blockDim.x * blockDim.y * blockDim.z) / kWave;
  value = wave_reduce_sum(value);
  if (wave_lane() == 0) partial[flat_wave()] = value;
  __syncthreads();
  float total = 0.0f;
  for (int w = 0; w < waves; ++w) total += partial[w];
  __syncthreads();
  return total;
}

__device__ __forceinline__ float block_max(float value, float* partial) {
  const int waves = static_cast<int>(blockDim.x * blockDim.y * blockDim.z) / kWave;
  value = wave_reduce_max(value);
  if (wave_lane() == 0) partial[flat_wave()] = value;
  __syncthreads();
  float best = partial[0];
  for (int w = 1; w < waves; ++w) best = fmaxf(best, partial[w]);
  __syncthreads();
  return best;
}

}  // namespace parvelin::qwen35moe
