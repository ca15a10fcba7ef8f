// Dot products on Q2_K blocks (16 sub-blocks of 16 elements; each sub-block's scale byte holds
// the 4-bit scale low and the 4-bit min high; value = d x scale x q - dmin x min).
//
// The 256 elements split into eight parts of 32: part p takes the 2-bit field p % 4 of the
// 32 quant bytes of half p / 4, so its quants are 32 consecutive bytes and it covers
// sub-blocks 2p and 2p + 1. Eight threads share a block one part each (Q8_K input), or the 32
// lanes of a wave take a quarter part each (f32 input).
#pragma once

#include <cstdint>

#include "gpu/device_math.h"
#include "gpu/hip.h"
#include "kernels/launch_check.h"
#include "kernels/quant_blocks.h"
#include "kernels/quant_dot.h"

namespace parvelin::kernels {

inline constexpr int kQ2KParts = 8;

// One part of a Q2_K block: its 32 quants packed as 8 x 4 unsigned bytes, and for its two
// sub-blocks the scale and min already multiplied by the block's d and dmin.
struct Q2KPart {
  int quants[8];
  float scale[2];
  float min[2];
};

__device__ inline Q2KPart load_q2k_part(const uint8_t* block, int part) {
  Q2KPart p;
  const uint8_t* q = block + q2k::kQs + (part / 4) * 32;
  const int shift = 2 * (part % 4);
  for (int k = 0; k < 8; ++k) {
    p.quants[k] = static_cast<int>((load_u32(q + 4 * k) >> shift) & 0x03030303u);
  }
  const float d = load_half(block + q2k::kD);
  const float dmin = load_half(block + q2k::kDmin);
  for (int s = 0; s < 2; ++s) {
    const uint8_t sc = block[q2k::kScales + 2 * part + s];
    p.scale[s] = d * static_cast<float>(sc & 0x0f);
    p.min[s] = dmin * static_cast<float>(sc >> 4);
  }
  return p;
}

// The part's share of the dot product with a Q8_K block: integer products four at a time per
// sub-block, the mins applied through the block's stored sums of 16 quants.
__device__ inline float q2k_part_dot_q8k(const Q2KPart& p, const uint8_t* x_block, int part) {
  const uint8_t* xq = x_block + q8k::kQs + 32 * part;
  float sum = 0;
  for (int s = 0; s < 2; ++s) {
    int dot = 0;
    for (int k = 0; k < 4; ++k)
      dot = dot4_i8(p.quants[4 * s + k], load_i32(xq + 16 * s + 4 * k), dot);
    const auto bsum = static_cast<int16_t>(load_u16(x_block + q8k::kBsums + 2 * (2 * part + s)));
    sum += p.scale[s] * static_cast<float>(dot) - p.min[s] * static_cast<float>(bsum);
  }
  return load_f32(x_block + q8k::kD) * sum;
}

// The wave-lane form for f32 inputs: lane l takes the eight elements at byte (l % 4) x 8 of
// part l / 4, which share one sub-block.
__device__ inline int q2k_lane_element(int lane) { return (lane / 4) * 32 + (lane % 4) * 8; }

struct Q2KLaneValues {
  float v[8];
};

__device__ inline Q2KLaneValues load_q2k_lane(const uint8_t* block, int lane) {
  const int part = lane / 4;
  const int offset = (lane % 4) * 8;
  const uint8_t* q = block + q2k::kQs + (part / 4) * 32 + offset;
  const int shift = 2 * (part % 4);
  const uint8_t sc = block[q2k::kScales + 2 * part + offset / 16];
  const float scale = load_half(block + q2k::kD) * static_cast<float>(sc & 0x0f);
  const float min = load_half(block + q2k::kDmin) * static_cast<float>(sc >> 4);
  Q2KLaneValues values;
  for (int k = 0; k < 8; ++k) {
    values.v[k] = scale * static_cast<float>((q[k] >> shift) & 3) - min;
  }
  return values;
}

__device__ inline float q2k_lane_dot_f32(const Q2KLaneValues& w, const float* x_block, int lane) {
  const float* x = x_block + q2k_lane_element(lane);
  float dot = 0;
  for (int k = 0; k < 8; ++k) dot += w.v[k] * x[k];
  return dot;
}

}  // namespace parvelin::kernels
