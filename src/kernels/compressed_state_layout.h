// Layout of the compressed-attention state of one layer and of its compressed rows, shared by
// the state kernels, the attention kernels, the backends and the tests. It follows the published
// DeepSeek-4 compressor.
//
// Every `ratio` consecutive positions (a group) are pooled into one compressed row of D (head
// dimension) values; row r summarises positions r * ratio .. (r + 1) * ratio - 1, so a token at
// position P sees rows 0 .. (P + 1) / ratio - 1.
//
// Each token brings a value row and a score row of W values (W = D for ratio 128, 2 * D for
// ratio 4). The state is two regions of the same shape, values and scores, each made of slots
// of W values: slot s holds state[s * W .. s * W + W). Scores in the state already include the
// slot's position embedding (ape[(position % ratio) * W + i]).
//   ratio 128: 128 slots, slot = position % 128 of the current group.
//   ratio 4:   8 slots; slots 0..3 hold the previous group, slots 4..7 the current one (slot
//              4 + position % 4). A row pools the first half (values 0..D-1) of the previous
//              group's slots together with the second half (values D..2D-1) of the current
//              group's, a softmax per output value over those 8 slots. The first group has no
//              previous group: its previous slots are empty (score -inf, value 0), which the
//              store of any position below 4 establishes.
// After a ratio-4 row is emitted the current group is copied over the previous one; the current
// slots keep their values until later tokens overwrite them.
#pragma once

#include <cstdint>

#include "gpu/hip.h"

namespace parvelin::kernels {

inline constexpr int32_t kCompressedOverlapRatio = 4;
inline constexpr int32_t kCompressedWideRatio = 128;
inline constexpr int32_t kCompressedOverlapSlots = 8;  // previous and current group
inline constexpr int32_t kCompressedPreviousSlots = 4;

__host__ __device__ inline int32_t compressed_token_width(int32_t head_dim, int32_t ratio) {
  return ratio == kCompressedOverlapRatio ? 2 * head_dim : head_dim;
}

__host__ __device__ inline int32_t compressed_state_slots(int32_t ratio) {
  return ratio == kCompressedOverlapRatio ? kCompressedOverlapSlots : kCompressedWideRatio;
}

// Values in each state region: S x D with S = 16 for ratio 4 and 128 for ratio 128.
__host__ __device__ inline int64_t compressed_state_values(int32_t head_dim, int32_t ratio) {
  return static_cast<int64_t>(compressed_state_slots(ratio)) *
         compressed_token_width(head_dim, ratio);
}

// The state slot a token at `position` is stored in.
__host__ __device__ inline int32_t compressed_state_slot(int64_t position, int32_t ratio) {
  const int32_t in_group = static_cast<int32_t>(position % ratio);
  return ratio == kCompressedOverlapRatio ? kCompressedPreviousSlots + in_group : in_group;
}

// Compressed rows complete at position P.
__host__ __device__ inline int64_t compressed_rows_visible(int64_t position, int32_t ratio) {
  return (position + 1) / ratio;
}

}  // namespace parvelin::kernels
