// The DeepSeek-4 expert kernels and their host launchers: MXFP4 experts in the tile16 layout
// (storage/fp4_layout.h) for the decode step, and the per-pair Q4_K down product of a prefill
// chunk with its fixed-route reduction.
//
// Q8 activations: a row of n values is n int8 quants plus one f32 scale per 32 values, value =
// q x scale; scale = max |x| / 127 over the group and q = round(x / scale) (zero scale: zeros).
// Every gate/up kernel writes SwiGLU(gate . x, up . x) x route weight, SwiGLU with the image's
// input clamp (swiglu_clamp.h; clamp 0: none); down kernels only add.
#pragma once

#include <cstdint>

#include "gpu/hip.h"

namespace parvelin::deepseek4 {

void launch_ds4_mxfp4_quantize_q8(hipStream_t stream, int8_t* q8, float* scales, const float* x,
                                  int32_t n, int32_t rows);
// out[e x F + j] = SwiGLU(gate_j . x, up_j . x) x weights[e] for the e experts of the table.
void launch_ds4_mxfp4_gate_up_decode(hipStream_t stream, float* out, const uint64_t* table,
                                     const int8_t* q8, const float* scales, const float* weights,
                                     uint64_t up_offset, int32_t K, int32_t F, int32_t experts,
                                     float clamp);
// gate[i] = SwiGLU(gate[i], up[i]) with the input clamp, for the n values.
void launch_ds4_swiglu_clamped(hipStream_t stream, float* gate, const float* up, int32_t n,
                               float clamp);
// out[k] = sum over experts and j of down_e[k][j] x mid[e][j] (replaces out).
void launch_ds4_mxfp4_down_decode_sum(hipStream_t stream, float* out, const uint64_t* table,
                                      const int8_t* mid_q8, const float* mid_scales,
                                      uint64_t down_offset, int32_t F, int32_t K, int32_t experts);
// The pair tables of a prefill chunk, built on the device by the catalog's pair operations:
// pairs sorted by expert, per-expert offsets and counts, and the tiles (count, expert, first
// sorted entry).
struct PairTiles {
  const uint32_t* sorted;
  const uint32_t* offsets;
  const uint32_t* counts;
  const uint32_t* tile_count;
  const uint32_t* tile_ids;
  const uint32_t* tile_starts;
};

// Row p of the Q8 intermediates (F values, scales after them) = SwiGLU(gate . x, up . x) with
// the input clamp, x weights[p], for every pair p of every 16-pair tile, x the Q8 input row of
// the pair's token (p / experts_used); tile_slots is the grid's y size.
void launch_ds4_mxfp4_gate_up_prefill(hipStream_t stream, int8_t* mid_q8, float* mid_scales,
                                      const uint64_t* table, const int8_t* q8,
                                      const float* scales, const PairTiles& tiles,
                                      const float* weights, uint64_t up_offset, int32_t K,
                                      int32_t F, int32_t experts_used, uint32_t tile_slots,
                                      float clamp);
// Row p of pair_out (K values) = down matrix of the pair's expert x its Q8 intermediate row.
void launch_ds4_mxfp4_down_prefill(hipStream_t stream, float* pair_out, const uint64_t* table,
                                   const int8_t* mid_q8, const float* mid_scales,
                                   const PairTiles& tiles, uint64_t down_offset, int32_t F,
                                   int32_t K, uint32_t tile_slots);
// out[t x K + k] = sum over j < experts_used of pair_out[(t x experts_used + j) x K + k].
void launch_ds4_moe_reduce_fixed_routes(hipStream_t stream, float* out, const float* pair_out,
                                        uint32_t K, uint32_t experts_used, int32_t tokens,
                                        uint32_t threads);
// Row p of pair_out = Q4_K down matrix of the pair's expert x the pair's Q8_K intermediate row
// (F / 256 blocks), for every pair of every 8-pair tile; tile_slots is the grid's y size.
void launch_ds4_moe_down_tile8_q4k_pairs(hipStream_t stream, float* pair_out,
                                         const uint64_t* table, const void* mid_q8k,
                                         const uint32_t* sorted, const uint32_t* offsets,
                                         const uint32_t* counts, const uint32_t* tile_count,
                                         const uint32_t* tile_ids, const uint32_t* tile_starts,
                                         uint64_t down_offset, uint32_t blocks_per_row,
                                         uint32_t K, uint32_t experts_used, uint32_t tile_slots);

}  // namespace parvelin::deepseek4
