// Wave-cooperative dot products on quantised blocks. A 32-lane wave covers one 256-element
// block per step: lane l takes the four bytes at 4 x (l % 8) of 64-element chunk l / 8, i.e.
// four elements of an even sub-block and the four matching elements of the odd one, so the
// lanes of a wave read each block's quants as one contiguous run.
#pragma once

#include <cstdint>

#include "gpu/device_math.h"
#include "gpu/hip.h"
#include "kernels/launch_check.h"
#include "kernels/quant_blocks.h"

namespace parvelin::kernels {

inline constexpr int kOnes8 = 0x01010101;

__device__ inline int lane_id() { return static_cast<int>(threadIdx.x) % kWaveSize; }

// Offset, inside a 256-element block, of the first of the lane's four even-sub-block elements;
// its odd-sub-block elements start 32 later.
__device__ inline int k_lane_element(int lane) { return (lane / 8) * 64 + (lane % 8) * 4; }

// The lane's share of one Q4_K block: its eight 4-bit quants packed as int8 lanes, with the
// sub-block scales and mins already multiplied by the block's super-scales.
struct Q4KLaneWeights {
  int low;
  int high;
  float scale_low;
  float scale_high;
  float min_low;
  float min_high;
};

__device__ inline Q4KLaneWeights load_q4k_lane(const uint8_t* block, int lane) {
  const int chunk = lane / 8;
  const uint32_t packed = load_u32(block + q4k::kQs + chunk * 32 + (lane % 8) * 4);
  int sc_low, m_low, sc_high, m_high;
  k4_scale_min(block + q4k::kScales, 2 * chunk, sc_low, m_low);
  k4_scale_min(block + q4k::kScales, 2 * chunk + 1, sc_high, m_high);
  const float d = load_half(block + q4k::kD);
  const float dmin = load_half(block + q4k::kDmin);
  return {static_cast<int>(packed & 0x0f0f0f0fu), static_cast<int>((packed >> 4) & 0x0f0f0f0fu),
          d * static_cast<float>(sc_low),         d * static_cast<float>(sc_high),
          dmin * static_cast<float>(m_low),       dmin * static_cast<float>(m_high)};
}

// The lane's part of the dot product of a Q4_K block with a Q8_K block: int8 products four at
// a time, the mins applied through the sums of the activation quants.
__device__ inline float q4k_lane_dot_q8k(const Q4KLaneWeights& w, const uint8_t* x_block,
                                         int lane) {
  const uint8_t* xq = x_block + q8k::kQs + k_lane_element(lane);
  const int x_low = load_i32(xq);
  const int x_high = load_i32(xq + 32);
  const int dot_low = dot4_i8(w.low, x_low, 0);
  const int dot_high = dot4_i8(w.high, x_high, 0);
  const int sum_low = dot4_i8(kOnes8, x_low, 0);
  const int sum_high = dot4_i8(kOnes8, x_high, 0);
  const float dx = load_f32(x_block + q8k::kD);
  return dx *
         (w.scale_low * static_cast<float>(dot_low) + w.scale_high * static_cast<float>(dot_high) -
          w.min_low * static_cast<float>(sum_low) - w.min_high * static_cast<float>(sum_high));
}

// The lane's part of a Q4_K block times 256 f32 inputs.
__device__ inline float q4k_lane_dot_f32(const uint8_t* block, const float* x, int lane) {
  const Q4KLaneWeights w = load_q4k_lane(block, lane);
  const float* xl = x + k_lane_element(lane);
  float dot_low = 0, dot_high = 0, sum_low = 0, sum_high = 0;
  for (int k = 0; k < 4; ++k) {
    const int q_low = (w.low >> (8 * k)) & 0xff;
    const int q_high = (w.high >> (8 * k)) & 0xff;
    dot_low += static_cast<float>(q_low) * xl[k];
    dot_high += static_cast<float>(q_high) * xl[32 + k];
    sum_low += xl[k];
    sum_high += xl[32 + k];
  }
  return w.scale_low * dot_low + w.scale_high * dot_high - w.min_low * sum_low -
         w.min_high * sum_high;
}

// Q5_K: as Q4_K with a fifth bit per element from qh (bit s of byte l for sub-block s).
__device__ inline float q5k_lane_dot_f32(const uint8_t* block, const float* x, int lane) {
  const int chunk = lane / 8;
  const int l = (lane % 8) * 4;
  const uint32_t packed = load_u32(block + q5k::kQs + chunk * 32 + l);
  const uint32_t high_bits = load_u32(block + q5k::kQh + l);
  int sc_low, m_low, sc_high, m_high;
  k4_scale_min(block + q5k::kScales, 2 * chunk, sc_low, m_low);
  k4_scale_min(block + q5k::kScales, 2 * chunk + 1, sc_high, m_high);
  const float* xl = x + k_lane_element(lane);
  float dot_low = 0, dot_high = 0, sum_low = 0, sum_high = 0;
  for (int k = 0; k < 4; ++k) {
    const uint32_t byte = packed >> (8 * k);
    const uint32_t h = high_bits >> (8 * k);
    const int q_low = static_cast<int>((byte & 0x0f) | (((h >> (2 * chunk)) & 1) << 4));
    const int q_high = static_cast<int>(((byte >> 4) & 0x0f) | (((h >> (2 * chunk + 1)) & 1) << 4));
    dot_low += static_cast<float>(q_low) * xl[k];
    dot_high += static_cast<float>(q_high) * xl[32 + k];
    sum_low += xl[k];
    sum_high += xl[32 + k];
  }
  const float d = load_half(block + q5k::kD);
  const float dmin = load_half(block + q5k::kDmin);
  return d * (static_cast<float>(sc_low) * dot_low + static_cast<float>(sc_high) * dot_high) -
         dmin * (static_cast<float>(m_low) * sum_low + static_cast<float>(m_high) * sum_high);
}

// Q6_K lane layout: lane l takes half l / 16, quarter (l % 16) / 4 and the eight consecutive
// elements at 8 x (l % 4) of that quarter, which share one sub-block scale.
__device__ inline int q6k_lane_element(int lane) {
  return (lane / 16) * 128 + ((lane % 16) / 4) * 32 + (lane % 4) * 8;
}

// The lane's eight 6-bit quants as unsigned bytes (0..63; the value is the byte minus 32),
// packed four to an int, and the lane's sub-block scale.
struct Q6KLaneQuants {
  int packed[2];
  int scale;
};

__device__ inline Q6KLaneQuants load_q6k_lane(const uint8_t* block, int lane) {
  const int half = lane / 16;
  const int quarter = (lane % 16) / 4;
  const int pos = (lane % 4) * 8;
  const uint8_t* ql = block + q6k::kQl + half * 64 + (quarter & 1) * 32 + pos;
  const uint8_t* qh = block + q6k::kQh + half * 32 + pos;
  Q6KLaneQuants q;
  for (int i = 0; i < 2; ++i) {
    const uint32_t low = (load_u32(ql + 4 * i) >> (quarter >= 2 ? 4 : 0)) & 0x0f0f0f0fu;
    const uint32_t high = ((load_u32(qh + 4 * i) >> (2 * quarter)) & 0x03030303u) << 4;
    q.packed[i] = static_cast<int>(low | high);
  }
  q.scale = static_cast<int8_t>(block[q6k::kScales + half * 8 + pos / 16 + 2 * quarter]);
  return q;
}

__device__ inline float q6k_lane_dot_f32(const uint8_t* block, const float* x, int lane) {
  const Q6KLaneQuants q = load_q6k_lane(block, lane);
  const float* xl = x + q6k_lane_element(lane);
  float dot = 0;
  for (int k = 0; k < 8; ++k) {
    const int v =
        static_cast<int>((static_cast<uint32_t>(q.packed[k / 4]) >> (8 * (k % 4))) & 0xff);
    dot += static_cast<float>(v - 32) * xl[k];
  }
  return load_half(block + q6k::kD) * static_cast<float>(q.scale) * dot;
}

// Q6_K times Q8_K: the bias of 32 comes off through the sum of the activation quants.
__device__ inline float q6k_lane_dot_q8k(const uint8_t* block, const uint8_t* x_block, int lane) {
  const Q6KLaneQuants q = load_q6k_lane(block, lane);
  const uint8_t* xq = x_block + q8k::kQs + q6k_lane_element(lane);
  const int x0 = load_i32(xq);
  const int x1 = load_i32(xq + 4);
  const int dot = dot4_i8(q.packed[0], x0, dot4_i8(q.packed[1], x1, 0));
  const int sum = dot4_i8(kOnes8, x0, dot4_i8(kOnes8, x1, 0));
  return load_half(block + q6k::kD) * load_f32(x_block + q8k::kD) * static_cast<float>(q.scale) *
         static_cast<float>(dot - 32 * sum);
}

// Q8_0 rows: eight lanes share a 32-element block, four quants each. `part` is the lane's
// index among the lanes serving the row and `parts` their number (a multiple of 8).
__device__ inline float q8_0_row_part_f32(const uint8_t* row, const float* x, int blocks, int part,
                                          int parts) {
  float acc = 0;
  const int offset = (part % 8) * 4;
  for (int b = part / 8; b < blocks; b += parts / 8) {
    const uint8_t* block = row + static_cast<int64_t>(b) * kQ8_0BlockBytes;
    const float* xb = x + b * kQ8GroupSize + offset;
    float dot = 0;
    for (int k = 0; k < 4; ++k) {
      dot += static_cast<float>(static_cast<int8_t>(block[q8_0::kQs + offset + k])) * xb[k];
    }
    acc += load_half(block + q8_0::kD) * dot;
  }
  return acc;
}

// Q8_0 weights times the Q8 activation: int8 products four at a time, each group's integer
// sum scaled by the weight block's and the input group's scales.
__device__ inline float q8_0_row_part_q8(const uint8_t* row, const int8_t* xq, const float* xs,
                                         int blocks, int part, int parts) {
  float acc = 0;
  const int offset = (part % 8) * 4;
  for (int b = part / 8; b < blocks; b += parts / 8) {
    const uint8_t* block = row + static_cast<int64_t>(b) * kQ8_0BlockBytes;
    const uint8_t* wq = block + q8_0::kQs + offset;
    const int w = static_cast<int>(load_u16(wq) | (static_cast<uint32_t>(load_u16(wq + 2)) << 16));
    const int xv = load_i32(reinterpret_cast<const uint8_t*>(xq) + b * kQ8GroupSize + offset);
    acc += load_half(block + q8_0::kD) * xs[b] * static_cast<float>(dot4_i8(w, xv, 0));
  }
  return acc;
}

// Sum of one row over kWaves waves (blockDim.x = 32 x kWaves, one row per threadIdx.y). Every
// thread of the block calls it, since it contains a barrier; `partials` holds one float per
// wave of the block.
template <int kWaves>
__device__ float multi_wave_sum(float part, float* partials) {
  const float wave_sum = wave_reduce_sum(part);
  const int wave = static_cast<int>(threadIdx.x) / kWaveSize;
  if (lane_id() == 0) partials[threadIdx.y * kWaves + wave] = wave_sum;
  __syncthreads();
  float total = 0;
  for (int w = 0; w < kWaves; ++w) total += partials[threadIdx.y * kWaves + w];
  return total;
}

// Sum over aligned groups of kWidth consecutive lanes (kWidth a power of two up to 32); every
// lane of the wave must call it and each gets its group's sum.
template <int kWidth>
__device__ inline float lane_group_sum(float value) {
  for (int offset = kWidth / 2; offset > 0; offset >>= 1) {
    value += __shfl_xor(value, offset, kWaveSize);
  }
  return value;
}

}  // namespace parvelin::kernels
