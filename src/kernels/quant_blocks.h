// Block layouts of the quantised formats the kernels read and write, and their decoders.
//
// Weights use the published GGML blocks (Q2_K, Q4_K, Q5_K, Q6_K: 256 elements; Q8_0: 32
// elements; Q8_K: 256 int8 quants with an f32 scale and 16 int16 sums). Activations use the
// Q8 activation layout: one int8 quant per element and one f32 scale per 32 consecutive
// elements, value = quants[c] x scales[c / 32]. The functions are device functions; the
// emulated build compiles them as plain C++, so host tests use the very same decoders.
#pragma once

#include <cstdint>

#include "gpu/device_math.h"
#include "gpu/hip.h"
#include "kernels/quant_layout.h"

namespace parvelin::kernels {

// Unaligned-safe little-endian loads: Q8_0 blocks are 34 bytes, so their quants are only
// 2-byte aligned.
__device__ __forceinline__ uint16_t load_u16(const uint8_t* p) {
  uint16_t v;
  __builtin_memcpy(&v, p, 2);
  return v;
}
__device__ __forceinline__ uint32_t load_u32(const uint8_t* p) {
  uint32_t v;
  __builtin_memcpy(&v, p, 4);
  return v;
}
__device__ __forceinline__ int load_i32(const uint8_t* p) { return static_cast<int>(load_u32(p)); }
__device__ __forceinline__ float load_f32(const uint8_t* p) {
  return __builtin_bit_cast(float, load_u32(p));
}
__device__ __forceinline__ float load_half(const uint8_t* p) {
  return half_bits_to_float(load_u16(p));
}

// The 6-bit scale and min of sub-block j (0..7) of a Q4_K or Q5_K block.
__device__ __forceinline__ void k4_scale_min(const uint8_t* scales, int j, int& scale, int& min) {
  if (j < 4) {
    scale = scales[j] & 63;
    min = scales[j + 4] & 63;
  } else {
    scale = (scales[j + 4] & 0x0f) | ((scales[j - 4] >> 6) << 4);
    min = (scales[j + 4] >> 4) | ((scales[j] >> 6) << 4);
  }
}

// Element i (0..255) of a Q4_K block: 64-element chunks, low nibbles first, then high.
__device__ __forceinline__ float q4k_value(const uint8_t* block, int i) {
  int scale, min;
  k4_scale_min(block + q4k::kScales, i / 32, scale, min);
  const uint8_t byte = block[q4k::kQs + (i / 64) * 32 + i % 32];
  const int q = (i / 32) % 2 ? byte >> 4 : byte & 0x0f;
  return load_half(block + q4k::kD) * static_cast<float>(scale) * static_cast<float>(q) -
         load_half(block + q4k::kDmin) * static_cast<float>(min);
}

__device__ __forceinline__ float q5k_value(const uint8_t* block, int i) {
  int scale, min;
  const int sub = i / 32;
  k4_scale_min(block + q5k::kScales, sub, scale, min);
  const uint8_t byte = block[q5k::kQs + (i / 64) * 32 + i % 32];
  const int low = sub % 2 ? byte >> 4 : byte & 0x0f;
  const int high = (block[q5k::kQh + i % 32] >> sub) & 1;
  return load_half(block + q5k::kD) * static_cast<float>(scale) *
             static_cast<float>(low + 16 * high) -
         load_half(block + q5k::kDmin) * static_cast<float>(min);
}

// Q6_K: two halves of 128; in each, quarter k (0..3) of 32 elements takes its low nibble from
// ql[l + 32 * (k & 1)] (high nibble for k >= 2) and its two high bits from qh[l] >> 2k.
__device__ __forceinline__ int q6k_quant(const uint8_t* block, int i) {
  const int half = i / 128;
  const int quarter = (i % 128) / 32;
  const int l = i % 32;
  const uint8_t low_byte = block[q6k::kQl + half * 64 + l + 32 * (quarter & 1)];
  const int low = quarter >= 2 ? low_byte >> 4 : low_byte & 0x0f;
  const int high = (block[q6k::kQh + half * 32 + l] >> (2 * quarter)) & 3;
  return (low | (high << 4)) - 32;
}

__device__ __forceinline__ int q6k_scale(const uint8_t* block, int i) {
  const int half = i / 128;
  const int quarter = (i % 128) / 32;
  return static_cast<int8_t>(block[q6k::kScales + half * 8 + (i % 32) / 16 + 2 * quarter]);
}

__device__ __forceinline__ float q6k_value(const uint8_t* block, int i) {
  return load_half(block + q6k::kD) * static_cast<float>(q6k_scale(block, i)) *
         static_cast<float>(q6k_quant(block, i));
}

// Q2_K: 16 sub-blocks of 16 with one scale byte each; two halves of 128 elements, each taking
// the four 2-bit fields of 32 bytes in turn.
__device__ __forceinline__ float q2k_value(const uint8_t* block, int i) {
  const int half = i / 128;
  const int field = (i % 128) / 32;
  const uint8_t byte = block[q2k::kQs + half * 32 + i % 32];
  const int q = (byte >> (2 * field)) & 3;
  const uint8_t sc = block[q2k::kScales + i / 16];
  return load_half(block + q2k::kD) * static_cast<float>(sc & 0x0f) * static_cast<float>(q) -
         load_half(block + q2k::kDmin) * static_cast<float>(sc >> 4);
}

__device__ __forceinline__ float q8_0_value(const uint8_t* block, int i) {
  return load_half(block + q8_0::kD) *
         static_cast<float>(static_cast<int8_t>(block[q8_0::kQs + i]));
}

__device__ __forceinline__ float q8k_value(const uint8_t* block, int i) {
  return load_f32(block + q8k::kD) * static_cast<float>(static_cast<int8_t>(block[q8k::kQs + i]));
}

// GGML rounds Q8_K quants with the float "magic number" trick, which is round-half-to-even.
__device__ __forceinline__ int nearest_int_even(float v) { return static_cast<int>(rintf(v)); }

// Q8_0 reference rule for one group of 32 values whose largest magnitude is amax: the scale is
// amax / 127 and each quant rounds value / scale half away from zero.
__device__ __forceinline__ float q8_0_group_scale(float amax) { return amax / 127.0f; }
__device__ __forceinline__ float q8_0_inverse_scale(float scale) {
  return scale != 0.0f ? 1.0f / scale : 0.0f;
}
__device__ __forceinline__ int8_t q8_0_quant(float value, float inverse_scale) {
  return static_cast<int8_t>(roundf(value * inverse_scale));
}

// Q8_K reference rule: max is the signed value of largest magnitude (the first one on ties);
// iscale = -127 / max, quants = min(127, nearest(iscale x value)) and the scale is 1 / iscale.
__device__ __forceinline__ float q8k_inverse_scale(float max) { return -127.0f / max; }
__device__ __forceinline__ int8_t q8k_quant(float value, float inverse_scale) {
  const int v = nearest_int_even(inverse_scale * value);
  return static_cast<int8_t>(v < 127 ? v : 127);
}

}  // namespace parvelin::kernels
