// DeepSeek-4 expert kernels. MXFP4 matrices are tile16 (storage/fp4_layout.h); one wave computes
// one output row, lane l taking element l of every 32-value block of the row.
#include "backends/deepseek4/gpu/ds4_experts.h"

#include "backends/deepseek4/swiglu_clamp.h"

#include "gpu/device_math.h"
#include "gpu/kernel_registry.h"
#include "kernels/quant_blocks.h"
#include "storage/fp4_layout.h"

namespace parvelin_deepseek4_backend {
namespace {

using namespace parvelin;
using kernels::q4k_value;
using kernels::q8k_value;

constexpr int kWave = 32;
constexpr int kGroup = 32;
constexpr int kQ8KBlockBytes = 292;
constexpr int kQ4KBlockBytes = 144;
constexpr int kQ4KValues = 256;
constexpr int kTilePairs = 8;
constexpr int kMxfp4TilePairs = 16;
constexpr int kPrefillColumns = 64;

__device__ __forceinline__ int lane() { return static_cast<int>(threadIdx.x) % kWave; }
__device__ __forceinline__ float silu(float x) { return x / (1.0f + expf(-x)); }

// Lane's share of row `row` of a tile16 MXFP4 matrix (cols values a row) . the Q8 vector.
__device__ __forceinline__ float mxfp4_row_part(const uint8_t* matrix, int64_t row, int cols,
                                                const int8_t* q8, const float* scales) {
  const int blocks = cols / kGroup;
  const int l = lane();
  float acc = 0.0f;
  for (int b = 0; b < blocks; ++b) {
    const uint64_t at = fp4::tile16_block_offset(static_cast<uint64_t>(row),
                                                 static_cast<uint64_t>(b),
                                                 static_cast<uint64_t>(blocks),
                                                 fp4::kMxfp4BlockBytes);
    const float w = fp4::mxfp4_value(matrix + at, static_cast<uint32_t>(l));
    acc += w * static_cast<float>(q8[b * kGroup + l]) * scales[b];
  }
  return acc;
}

// The wave's 32 values (lane l holds value l of the group starting at `at`) as Q8.
__device__ __forceinline__ void quantize_group(float v, int8_t* q8, float* scales, int64_t at) {
  const float amax = wave_reduce_max(fabsf(v));
  const float scale = amax / 127.0f;
  const float inverse = scale != 0.0f ? 1.0f / scale : 0.0f;
  q8[at + lane()] = static_cast<int8_t>(roundf(v * inverse));
  if (lane() == 0) scales[at / kGroup] = scale;
}

__global__ void ds4_mxfp4_quantize_q8(int8_t* q8, float* scales, const float* x, int n, int rows) {
  const int64_t group = blockIdx.x;
  const int64_t row = blockIdx.y;
  if (row >= rows || group * kGroup >= n) return;
  const int64_t at = row * n + group * kGroup;
  quantize_group(x[at + lane()], q8, scales, at);
}

__global__ void ds4_mxfp4_gate_up_decode(float* out, const uint64_t* table, const int8_t* q8,
                                         const float* scales, const float* weights,
                                         uint64_t up_offset, int K, int F, int e,
                                         float clamp) {
  const int expert = static_cast<int>(blockIdx.y);
  const int j = static_cast<int>(blockIdx.x) * 8 + static_cast<int>(threadIdx.y);
  if (expert >= e || j >= F) return;
  const auto* gate = reinterpret_cast<const uint8_t*>(table[expert]);
  const float g = wave_reduce_sum(mxfp4_row_part(gate, j, K, q8, scales));
  const float u = wave_reduce_sum(mxfp4_row_part(gate + up_offset, j, K, q8, scales));
  if (lane() == 0) {
    out[static_cast<int64_t>(expert) * F + j] =
        deepseek4::swiglu_clamped(g, u, clamp) * weights[expert];
  }
}

__global__ void ds4_swiglu_clamped(float* gate, const float* up, int n, float clamp) {
  const int64_t i = static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
  if (i < n) gate[i] = deepseek4::swiglu_clamped(gate[i], up[i], clamp);
}

__global__ void ds4_mxfp4_down_decode_sum(float* out, const uint64_t* table, const int8_t* mid_q8,
                                          const float* mid_scales, uint64_t down_offset, int F,
                                          int K, int e) {
  const int k = static_cast<int>(blockIdx.x) * 8 + static_cast<int>(threadIdx.y);
  if (k >= K) return;
  float acc = 0.0f;
  for (int expert = 0; expert < e; ++expert) {
    const auto* down = reinterpret_cast<const uint8_t*>(table[expert]) + down_offset;
    acc += mxfp4_row_part(down, k, F, mid_q8 + static_cast<int64_t>(expert) * F,
                          mid_scales + static_cast<int64_t>(expert) * (F / kGroup));
  }
  acc = wave_reduce_sum(acc);
  if (lane() == 0) out[k] = acc;
}

// The tile of grid row `slot`: its expert, first sorted entry and pair count (up to
// kMxfp4TilePairs); false for a slot past the built tiles.
struct Tile {
  uint32_t expert, start, length;
};

__device__ __forceinline__ bool tile_of(uint32_t slot, const uint32_t* tile_count,
                                        const uint32_t* tile_ids, const uint32_t* tile_starts,
                                        const uint32_t* offsets, const uint32_t* counts,
                                        uint32_t tile_pairs, Tile& tile) {
  if (slot >= *tile_count) return false;
  tile.expert = tile_ids[slot];
  tile.start = tile_starts[slot];
  const uint32_t end = offsets[tile.expert] + counts[tile.expert];
  tile.length = end > tile.start ? min(tile_pairs, end - tile.start) : 0u;
  return tile.length > 0;
}

// Block (x, y): intermediate columns 64x .. 64x + 63 of every pair of tile y. Each wave takes
// every fourth column and, for each pair, the gate and up rows against the pair's token input;
// the 64 x 16 activations meet in shared memory and are quantised per 32 columns and pair.
__global__ void __launch_bounds__(128)
    ds4_mxfp4_gate_up_prefill(int8_t* mid_q8, float* mid_scales, const uint64_t* table,
                              const int8_t* q8, const float* scales, const uint32_t* sorted,
                              const uint32_t* offsets, const uint32_t* counts,
                              const uint32_t* tile_count, const uint32_t* tile_ids,
                              const uint32_t* tile_starts, const float* weights,
                              uint64_t up_offset, int K, int F, int experts_used, float clamp) {
  __shared__ float activations[kPrefillColumns * kMxfp4TilePairs];
  Tile tile;
  if (!tile_of(blockIdx.y, tile_count, tile_ids, tile_starts, offsets, counts, kMxfp4TilePairs,
               tile)) {
    return;
  }
  const auto* gate = reinterpret_cast<const uint8_t*>(table[tile.expert]);
  const int first = static_cast<int>(blockIdx.x) * kPrefillColumns;
  const int wave = static_cast<int>(threadIdx.y);
  const int waves = static_cast<int>(blockDim.y);
  for (int i = wave; i < kPrefillColumns; i += waves) {
    const int j = first + i;
    for (uint32_t s = 0; s < static_cast<uint32_t>(kMxfp4TilePairs); ++s) {
      float a = 0.0f;
      if (j < F && s < tile.length) {
        const uint32_t pair = sorted[tile.start + s];
        const int64_t at = static_cast<int64_t>(pair / static_cast<uint32_t>(experts_used)) * K;
        const float g = wave_reduce_sum(mxfp4_row_part(gate, j, K, q8 + at, scales + at / kGroup));
        const float u =
            wave_reduce_sum(mxfp4_row_part(gate + up_offset, j, K, q8 + at, scales + at / kGroup));
        a = deepseek4::swiglu_clamped(g, u, clamp) * weights[pair];
      }
      if (lane() == 0) activations[i * kMxfp4TilePairs + static_cast<int>(s)] = a;
    }
  }
  __syncthreads();
  constexpr int kGroupsPerPair = kPrefillColumns / kGroup;
  for (int job = wave; job < kGroupsPerPair * kMxfp4TilePairs; job += waves) {
    const uint32_t s = static_cast<uint32_t>(job % kMxfp4TilePairs);
    const int column = (job / kMxfp4TilePairs) * kGroup;
    if (s >= tile.length || first + column >= F) continue;
    const uint32_t pair = sorted[tile.start + s];
    quantize_group(activations[(column + lane()) * kMxfp4TilePairs + static_cast<int>(s)], mid_q8,
                   mid_scales, static_cast<int64_t>(pair) * F + first + column);
  }
}

// Block (x, y): output columns 64x .. 64x + 63 of every pair of tile y, one wave per column at a
// time: out[pair][k] = down row k . the pair's Q8 intermediate.
__global__ void __launch_bounds__(128)
    ds4_mxfp4_down_prefill(float* pair_out, const uint64_t* table, const int8_t* mid_q8,
                           const float* mid_scales, const uint32_t* sorted,
                           const uint32_t* offsets, const uint32_t* counts,
                           const uint32_t* tile_count, const uint32_t* tile_ids,
                           const uint32_t* tile_starts, uint64_t down_offset, int F, int K) {
  Tile tile;
  if (!tile_of(blockIdx.y, tile_count, tile_ids, tile_starts, offsets, counts, kMxfp4TilePairs,
               tile)) {
    return;
  }
  const auto* down = reinterpret_cast<const uint8_t*>(table[tile.expert]) + down_offset;
  const int first = static_cast<int>(blockIdx.x) * kPrefillColumns;
  for (int i = static_cast<int>(threadIdx.y); i < kPrefillColumns;
       i += static_cast<int>(blockDim.y)) {
    const int k = first + i;
    if (k >= K) break;
    for (uint32_t s = 0; s < tile.length; ++s) {
      const uint32_t pair = sorted[tile.start + s];
      const int64_t at = static_cast<int64_t>(pair) * F;
      const float dot =
          wave_reduce_sum(mxfp4_row_part(down, k, F, mid_q8 + at, mid_scales + at / kGroup));
      if (lane() == 0) pair_out[static_cast<int64_t>(pair) * K + k] = dot;
    }
  }
}

__global__ void ds4_moe_reduce_fixed_routes(float* out, const float* pair_out, uint32_t K,
                                            uint32_t experts_used) {
  const uint64_t k = static_cast<uint64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
  const uint64_t t = blockIdx.y;
  if (k >= K) return;
  float acc = 0.0f;
  for (uint32_t j = 0; j < experts_used; ++j) acc += pair_out[(t * experts_used + j) * K + k];
  out[t * K + k] = acc;
}

// Block (x, y): 32 output columns of every pair of tile y; wave w takes pair w of the tile and
// lane l column 32x + l.
__global__ void ds4_moe_down_tile8_q4k_pairs(float* pair_out, const uint64_t* table,
                                             const uint8_t* mid, const uint32_t* sorted,
                                             const uint32_t* offsets, const uint32_t* counts,
                                             const uint32_t* tile_count,
                                             const uint32_t* tile_ids,
                                             const uint32_t* tile_starts, uint64_t down_offset,
                                             uint32_t blocks, uint32_t K, uint32_t experts_used) {
  (void)experts_used;
  const uint32_t tile = blockIdx.y;
  if (tile >= *tile_count) return;
  const uint32_t expert = tile_ids[tile];
  const uint32_t start = tile_starts[tile];
  const uint32_t end = offsets[expert] + counts[expert];
  const uint32_t slot = threadIdx.x / kWave;
  if (slot >= static_cast<uint32_t>(kTilePairs) || start + slot >= end) return;
  const uint32_t pair = sorted[start + slot];
  const uint32_t k = blockIdx.x * kWave + static_cast<uint32_t>(lane());
  if (k >= K) return;
  const auto* down = reinterpret_cast<const uint8_t*>(table[expert]) + down_offset;
  const uint8_t* row = down + static_cast<uint64_t>(k) * blocks * kQ4KBlockBytes;
  const uint8_t* act = mid + static_cast<uint64_t>(pair) * blocks * kQ8KBlockBytes;
  float acc = 0.0f;
  for (uint32_t b = 0; b < blocks; ++b) {
    const uint8_t* w = row + static_cast<uint64_t>(b) * kQ4KBlockBytes;
    const uint8_t* a = act + static_cast<uint64_t>(b) * kQ8KBlockBytes;
    float part = 0.0f;
    for (int i = 0; i < kQ4KValues; ++i) part += q4k_value(w, i) * q8k_value(a, i);
    acc += part;
  }
  pair_out[static_cast<uint64_t>(pair) * K + k] = acc;
}

}  // namespace
}  // namespace parvelin_deepseek4_backend

PARVELIN_REGISTER_KERNEL(parvelin_deepseek4_backend::ds4_mxfp4_quantize_q8);
PARVELIN_REGISTER_KERNEL(parvelin_deepseek4_backend::ds4_mxfp4_gate_up_decode);
PARVELIN_REGISTER_KERNEL(parvelin_deepseek4_backend::ds4_mxfp4_down_decode_sum);
PARVELIN_REGISTER_KERNEL(parvelin_deepseek4_backend::ds4_mxfp4_gate_up_prefill);
PARVELIN_REGISTER_KERNEL(parvelin_deepseek4_backend::ds4_mxfp4_down_prefill);
PARVELIN_REGISTER_KERNEL(parvelin_deepseek4_backend::ds4_swiglu_clamped);
PARVELIN_REGISTER_KERNEL(parvelin_deepseek4_backend::ds4_moe_reduce_fixed_routes);
PARVELIN_REGISTER_KERNEL(parvelin_deepseek4_backend::ds4_moe_down_tile8_q4k_pairs);

namespace parvelin::deepseek4 {

using namespace parvelin_deepseek4_backend;

void launch_ds4_mxfp4_quantize_q8(hipStream_t stream, int8_t* q8, float* scales, const float* x,
                                  int32_t n, int32_t rows) {
  hipLaunchKernelGGL(ds4_mxfp4_quantize_q8, dim3(static_cast<uint32_t>(n / 32),
                                                 static_cast<uint32_t>(rows), 1),
                     dim3(32, 1, 1), 0, stream, q8, scales, x, n, rows);
}

void launch_ds4_mxfp4_gate_up_decode(hipStream_t stream, float* out, const uint64_t* table,
                                     const int8_t* q8, const float* scales, const float* weights,
                                     uint64_t up_offset, int32_t K, int32_t F, int32_t experts,
                                     float clamp) {
  hipLaunchKernelGGL(ds4_mxfp4_gate_up_decode,
                     dim3(static_cast<uint32_t>((F + 7) / 8), static_cast<uint32_t>(experts), 1),
                     dim3(32, 8, 1), 0, stream, out, table, q8, scales, weights, up_offset, K, F,
                     experts, clamp);
}

void launch_ds4_swiglu_clamped(hipStream_t stream, float* gate, const float* up, int32_t n,
                               float clamp) {
  hipLaunchKernelGGL(ds4_swiglu_clamped, dim3(static_cast<uint32_t>((n + 255) / 256), 1, 1),
                     dim3(256, 1, 1), 0, stream, gate, up, n, clamp);
}

void launch_ds4_mxfp4_down_decode_sum(hipStream_t stream, float* out, const uint64_t* table,
                                      const int8_t* mid_q8, const float* mid_scales,
                                      uint64_t down_offset, int32_t F, int32_t K,
                                      int32_t experts) {
  hipLaunchKernelGGL(ds4_mxfp4_down_decode_sum, dim3(static_cast<uint32_t>((K + 7) / 8), 1, 1),
                     dim3(32, 8, 1), 0, stream, out, table, mid_q8, mid_scales, down_offset, F, K,
                     experts);
}

void launch_ds4_mxfp4_gate_up_prefill(hipStream_t stream, int8_t* mid_q8, float* mid_scales,
                                      const uint64_t* table, const int8_t* q8,
                                      const float* scales, const PairTiles& tiles,
                                      const float* weights, uint64_t up_offset, int32_t K,
                                      int32_t F, int32_t experts_used, uint32_t tile_slots,
                                      float clamp) {
  hipLaunchKernelGGL(ds4_mxfp4_gate_up_prefill,
                     dim3(static_cast<uint32_t>((F + 63) / 64), tile_slots, 1), dim3(32, 4, 1), 0,
                     stream, mid_q8, mid_scales, table, q8, scales, tiles.sorted, tiles.offsets,
                     tiles.counts, tiles.tile_count, tiles.tile_ids, tiles.tile_starts, weights,
                     up_offset, K, F, experts_used, clamp);
}

void launch_ds4_mxfp4_down_prefill(hipStream_t stream, float* pair_out, const uint64_t* table,
                                   const int8_t* mid_q8, const float* mid_scales,
                                   const PairTiles& tiles, uint64_t down_offset, int32_t F,
                                   int32_t K, uint32_t tile_slots) {
  hipLaunchKernelGGL(ds4_mxfp4_down_prefill,
                     dim3(static_cast<uint32_t>((K + 63) / 64), tile_slots, 1), dim3(32, 4, 1), 0,
                     stream, pair_out, table, mid_q8, mid_scales, tiles.sorted, tiles.offsets,
                     tiles.counts, tiles.tile_count, tiles.tile_ids, tiles.tile_starts,
                     down_offset, F, K);
}

void launch_ds4_moe_reduce_fixed_routes(hipStream_t stream, float* out, const float* pair_out,
                                        uint32_t K, uint32_t experts_used, int32_t tokens,
                                        uint32_t threads) {
  hipLaunchKernelGGL(ds4_moe_reduce_fixed_routes,
                     dim3((K + threads - 1) / threads, static_cast<uint32_t>(tokens), 1),
                     dim3(threads, 1, 1), 0, stream, out, pair_out, K, experts_used);
}

void launch_ds4_moe_down_tile8_q4k_pairs(hipStream_t stream, float* pair_out,
                                         const uint64_t* table, const void* mid_q8k,
                                         const uint32_t* sorted, const uint32_t* offsets,
                                         const uint32_t* counts, const uint32_t* tile_count,
                                         const uint32_t* tile_ids, const uint32_t* tile_starts,
                                         uint64_t down_offset, uint32_t blocks_per_row,
                                         uint32_t K, uint32_t experts_used, uint32_t tile_slots) {
  hipLaunchKernelGGL(ds4_moe_down_tile8_q4k_pairs, dim3(K / 32, tile_slots, 1), dim3(256, 1, 1), 0,
                     stream, pair_out, table, static_cast<const uint8_t*>(mid_q8k), sorted,
                     offsets, counts, tile_count, tile_ids, tile_starts, down_offset,
                     blocks_per_row, K, experts_used);
}

}  // namespace parvelin::deepseek4
