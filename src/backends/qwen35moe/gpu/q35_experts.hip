// Routed-expert kernels. Expert matrices are tile16 (storage/fp4_layout.h): gate and up at the
// expert's address and `gate_bytes` after it, down at the down offset. The routing weight is
// applied once, to the gate/up activation; down products only add.
//
// Tiled forms serve a tile of up to 16 pairs of one expert: lane l of a wave computes pair
// l % 16 over the whole row, lanes 16..31 the second matrix (up) or the second half of the
// columns (down), so one weight read serves the tile's 16 tokens.
#include "backends/qwen35moe/gpu/q35_device.h"
#include "backends/qwen35moe/gpu/q35_kernels.h"
#include "backends/qwen35moe/gpu/q35_launch.h"
#include "gpu/kernel_registry.h"

namespace parvelin::qwen35moe {

namespace {

constexpr int kDecodeExperts = 8;
constexpr int kTilePairs = 16;
constexpr int kRowsPerBlock = 64;

// Row `row` of a tile16 matrix . Q8 x by one wave (every lane gets the sum).
template <bool kFast>
__device__ __forceinline__ float wave_tiled_dot(const uint8_t* matrix, int row, int cols,
                                                const int8_t* q8, const float* scales) {
  return wave_reduce_sum(
      fp4_row_dot_tiled<kFast>(matrix, row, cols / kQ8Group, q8, scales, wave_lane(), kWave));
}

// The pairs of a tile: its expert, first sorted position and length; false past the tile count.
struct TileRange {
  int expert;
  int start;
  int length;
};

__device__ __forceinline__ bool tile_range(int tile, const uint32_t* tile_count,
                                           const uint32_t* tile_ids, const uint32_t* tile_starts,
                                           const uint32_t* offsets, const uint32_t* counts,
                                           TileRange& range) {
  if (static_cast<uint32_t>(tile) >= *tile_count) return false;
  range.expert = static_cast<int>(tile_ids[tile]);
  range.start = static_cast<int>(tile_starts[tile]);
  const int end = static_cast<int>(offsets[range.expert] + counts[range.expert]);
  range.length = min(kTilePairs, end - range.start);
  return true;
}

}  // namespace

template <bool kFast>
__global__ void q35_kernel_rocmfp4_expert_gate_up(const ExpertAddress* experts, const int8_t* q8,
                                                  const float* scales, const float* weights,
                                                  int8_t* q8_out, float* scales_out, int rows,
                                                  int cols, uint64_t gate_bytes) {
  __shared__ float activations[kRowsPerBlock];
  const int e = blockIdx.y;
  const int first_row = blockIdx.x * kRowsPerBlock;
  const int waves = blockDim.x * blockDim.y / kWave;
  const uint8_t* gate = experts[e];
  const uint8_t* up = gate + gate_bytes;
  for (int i = flat_wave(); i < kRowsPerBlock; i += waves) {
    const int row = first_row + i;
    if (row >= rows) break;
    const float g = wave_tiled_dot<kFast>(gate, row, cols, q8, scales);
    const float u = wave_tiled_dot<kFast>(up, row, cols, q8, scales);
    if (wave_lane() == 0) activations[i] = weights[e] * silu(g) * u;
  }
  __syncthreads();
  const int i = flat_thread();
  if (i - wave_lane() >= kRowsPerBlock || first_row + i - wave_lane() >= rows) return;
  quantize_q8_wave(activations[i], q8_out, scales_out,
                   static_cast<int64_t>(e) * rows + first_row + i - wave_lane());
}

template <bool kFast>
__global__ void q35_kernel_rocmfp4_expert_down(const ExpertAddress* experts, const int8_t* q8,
                                               const float* scales, float* out, int rows, int cols,
                                               uint64_t down_offset) {
  const int blocks = gridDim.x * gridDim.y;
  const int block = blockIdx.y * gridDim.x + blockIdx.x;
  const int rows_per_block = (rows + blocks - 1) / blocks;
  const int waves = blockDim.x * blockDim.y / kWave;
  for (int i = flat_wave(); i < rows_per_block; i += waves) {
    const int row = block * rows_per_block + i;
    if (row >= rows) break;
    float sum = 0.0f;
    for (int e = 0; e < kDecodeExperts; ++e) {
      const int64_t at = static_cast<int64_t>(e) * cols;
      sum += fp4_row_dot_tiled<kFast>(experts[e] + down_offset, row, cols / kQ8Group, q8 + at,
                                      scales + at / kQ8Group, wave_lane(), kWave);
    }
    sum = wave_reduce_sum(sum);
    if (wave_lane() == 0) out[row] = sum;
  }
}

template <bool kFast>
__global__ void q35_kernel_rocmfp4_expert_gate_up_batch(const ExpertAddress* table,
                                                        const int32_t* ids, const float* weights,
                                                        const int8_t* q8, const float* scales,
                                                        float* out, int pairs, int rows, int cols,
                                                        int per_token, uint64_t gate_bytes) {
  const int p = blockIdx.y;
  if (p >= pairs) return;
  const int64_t at = static_cast<int64_t>(p / per_token) * cols;
  const uint8_t* gate = table[ids[p]];
  const int waves = blockDim.x * blockDim.y / kWave;
  const int rows_per_block = (rows + gridDim.x - 1) / gridDim.x;
  for (int i = flat_wave(); i < rows_per_block; i += waves) {
    const int row = blockIdx.x * rows_per_block + i;
    if (row >= rows) break;
    const float g = wave_tiled_dot<kFast>(gate, row, cols, q8 + at, scales + at / kQ8Group);
    const float u =
        wave_tiled_dot<kFast>(gate + gate_bytes, row, cols, q8 + at, scales + at / kQ8Group);
    if (wave_lane() == 0) out[static_cast<int64_t>(p) * rows + row] = weights[p] * silu(g) * u;
  }
}

template <bool kFast>
__global__ void q35_kernel_rocmfp4_expert_down_batch(const ExpertAddress* table, const int32_t* ids,
                                                     const int8_t* q8, const float* scales,
                                                     float* out, int pairs, int rows, int cols,
                                                     int per_token, uint64_t down_offset) {
  const int p = blockIdx.y;
  if (p >= pairs) return;
  const int64_t at = static_cast<int64_t>(p) * cols;
  const uint8_t* down = table[ids[p]] + down_offset;
  float* token_row = out + static_cast<int64_t>(p / per_token) * rows;
  const int waves = blockDim.x * blockDim.y / kWave;
  const int rows_per_block = (rows + gridDim.x - 1) / gridDim.x;
  for (int i = flat_wave(); i < rows_per_block; i += waves) {
    const int row = blockIdx.x * rows_per_block + i;
    if (row >= rows) break;
    const float d = wave_tiled_dot<kFast>(down, row, cols, q8 + at, scales + at / kQ8Group);
    // The token's 8 pairs run in different blocks and add into the same row.
    if (wave_lane() == 0) atomicAdd(&token_row[row], d);
  }
}

template <bool kFast>
__global__ void __launch_bounds__(128)
    q35_kernel_moe_gate_up_wmma(int8_t* q8_out, float* scales_out, const ExpertAddress* table,
                                const int8_t* q8, const float* scales, const uint32_t* sorted_pairs,
                                const uint32_t* offsets, const uint32_t* counts,
                                const uint32_t* tile_count, const uint32_t* tile_ids,
                                const uint32_t* tile_starts, const float* weights,
                                uint64_t gate_bytes, int cols, int rows, int per_token) {
  __shared__ float activations[kRowsPerBlock * kTilePairs];
  TileRange tile;
  if (!tile_range(blockIdx.y, tile_count, tile_ids, tile_starts, offsets, counts, tile)) return;
  const int lane = wave_lane();
  const int slot = lane % kTilePairs;
  const bool live = slot < tile.length;
  const int pair = live ? static_cast<int>(sorted_pairs[tile.start + slot]) : 0;
  const int64_t at = static_cast<int64_t>(pair / per_token) * cols;
  const uint8_t* matrix = table[tile.expert] + (lane < kTilePairs ? 0 : gate_bytes);
  const int first_row = blockIdx.x * kRowsPerBlock;
  const int waves = blockDim.x * blockDim.y / kWave;
  for (int i = flat_wave(); i < kRowsPerBlock; i += waves) {
    const int row = first_row + i;
    float dot = 0.0f;
    if (live && row < rows) {
      dot = fp4_row_dot_tiled<kFast>(matrix, row, cols / kQ8Group, q8 + at, scales + at / kQ8Group,
                                     0, 1);
    }
    const float up = __shfl_xor(dot, kTilePairs, kWave);
    if (lane < kTilePairs) {
      activations[i * kTilePairs + slot] = live ? weights[pair] * silu(dot) * up : 0.0f;
    }
  }
  __syncthreads();
  // Quantise: 16 pairs x (64 / 32) groups, one group per wave pass.
  constexpr int kGroups = kTilePairs * kRowsPerBlock / kQ8Group;
  for (int group = flat_wave(); group < kGroups; group += waves) {
    const int s = group % kTilePairs;
    const int i = (group / kTilePairs) * kQ8Group + lane;
    if (s >= tile.length || first_row + i - lane >= rows) continue;
    const int p = static_cast<int>(sorted_pairs[tile.start + s]);
    quantize_q8_wave(activations[i * kTilePairs + s], q8_out, scales_out,
                     static_cast<int64_t>(p) * rows + first_row + i - lane);
  }
}

template <bool kFast>
__global__ void __launch_bounds__(128)
    q35_kernel_moe_down_wmma(float* out, const ExpertAddress* table, const int8_t* q8,
                             const float* scales, const uint32_t* sorted_pairs,
                             const uint32_t* offsets, const uint32_t* counts,
                             const uint32_t* tile_count, const uint32_t* tile_ids,
                             const uint32_t* tile_starts, uint64_t down_offset, int cols, int rows,
                             int per_token) {
  TileRange tile;
  if (!tile_range(blockIdx.y, tile_count, tile_ids, tile_starts, offsets, counts, tile)) return;
  const int lane = wave_lane();
  const int slot = lane % kTilePairs;
  const bool live = slot < tile.length;
  const int pair = live ? static_cast<int>(sorted_pairs[tile.start + slot]) : 0;
  const int64_t at = static_cast<int64_t>(pair) * cols;
  const uint8_t* down = table[tile.expert] + down_offset;
  const int blocks_per_row = cols / kQ8Group;
  const int half = (blocks_per_row + 1) / 2;
  const int first_block = lane < kTilePairs ? 0 : half;
  const int rows_per_block = (rows + gridDim.x - 1) / gridDim.x;
  const int waves = blockDim.x * blockDim.y / kWave;
  (void)per_token;
  for (int i = flat_wave(); i < rows_per_block; i += waves) {
    const int row = blockIdx.x * rows_per_block + i;
    float dot = 0.0f;
    if (live && row < rows) {
      const int8_t* x = q8 + at;
      const float* x_scales = scales + at / kQ8Group;
      for (int b = first_block; b < min(blocks_per_row, first_block + half); ++b) {
        const uint64_t offset =
            fp4::tile16_block_offset(row, b, blocks_per_row, fp4_block_bytes<kFast>());
        dot += fp4_block_dot<kFast>(down + offset, x + b * kQ8Group) * x_scales[b];
      }
    }
    dot += __shfl_xor(dot, kTilePairs, kWave);
    if (live && row < rows && lane < kTilePairs) out[static_cast<int64_t>(pair) * rows + row] = dot;
  }
}

template <bool kFast>
hipError_t launch_q35_kernel_rocmfp4_expert_gate_up(dim3 grid, dim3 block, hipStream_t stream,
                                                    const ExpertAddress* experts, const int8_t* q8,
                                                    const float* scales, const float* weights,
                                                    int8_t* q8_out, float* scales_out, int rows,
                                                    int cols, uint64_t gate_bytes) {
  Q35_LAUNCH((q35_kernel_rocmfp4_expert_gate_up<kFast>), experts, q8, scales, weights, q8_out,
             scales_out, rows, cols, gate_bytes);
}

template <bool kFast>
hipError_t launch_q35_kernel_rocmfp4_expert_down(dim3 grid, dim3 block, hipStream_t stream,
                                                 const ExpertAddress* experts, const int8_t* q8,
                                                 const float* scales, float* out, int rows,
                                                 int cols, uint64_t down_offset) {
  Q35_LAUNCH((q35_kernel_rocmfp4_expert_down<kFast>), experts, q8, scales, out, rows, cols,
             down_offset);
}

template <bool kFast>
hipError_t launch_q35_kernel_rocmfp4_expert_gate_up_batch(dim3 grid, dim3 block, hipStream_t stream,
                                                          const ExpertAddress* table,
                                                          const int32_t* ids, const float* weights,
                                                          const int8_t* q8, const float* scales,
                                                          float* out, int pairs, int rows, int cols,
                                                          int per_token, uint64_t gate_bytes) {
  Q35_LAUNCH((q35_kernel_rocmfp4_expert_gate_up_batch<kFast>), table, ids, weights, q8, scales, out,
             pairs, rows, cols, per_token, gate_bytes);
}

template <bool kFast>
hipError_t launch_q35_kernel_rocmfp4_expert_down_batch(dim3 grid, dim3 block, hipStream_t stream,
                                                       const ExpertAddress* table,
                                                       const int32_t* ids, const int8_t* q8,
                                                       const float* scales, float* out, int pairs,
                                                       int rows, int cols, int per_token,
                                                       uint64_t down_offset) {
  Q35_LAUNCH((q35_kernel_rocmfp4_expert_down_batch<kFast>), table, ids, q8, scales, out, pairs,
             rows, cols, per_token, down_offset);
}

template <bool kFast>
hipError_t launch_q35_kernel_moe_gate_up_wmma(
    dim3 grid, dim3 block, hipStream_t stream, int8_t* q8_out, float* scales_out,
    const ExpertAddress* table, const int8_t* q8, const float* scales, const uint32_t* sorted_pairs,
    const uint32_t* offsets, const uint32_t* counts, const uint32_t* tile_count,
    const uint32_t* tile_ids, const uint32_t* tile_starts, const float* weights,
    uint64_t gate_bytes, int cols, int rows, int per_token) {
  Q35_LAUNCH((q35_kernel_moe_gate_up_wmma<kFast>), q8_out, scales_out, table, q8, scales,
             sorted_pairs, offsets, counts, tile_count, tile_ids, tile_starts, weights, gate_bytes,
             cols, rows, per_token);
}

template <bool kFast>
hipError_t launch_q35_kernel_moe_down_wmma(dim3 grid, dim3 block, hipStream_t stream, float* out,
                                           const ExpertAddress* table, const int8_t* q8,
                                           const float* scales, const uint32_t* sorted_pairs,
                                           const uint32_t* offsets, const uint32_t* counts,
                                           const uint32_t* tile_count, const uint32_t* tile_ids,
                                           const uint32_t* tile_starts, uint64_t down_offset,
                                           int cols, int rows, int per_token) {
  Q35_LAUNCH((q35_kernel_moe_down_wmma<kFast>), out, table, q8, scales, sorted_pairs, offsets,
             counts, tile_count, tile_ids, tile_starts, down_offset, cols, rows, per_token);
}

template hipError_t launch_q35_kernel_rocmfp4_expert_gate_up<true>(dim3, dim3, hipStream_t,
                                                                   const ExpertAddress*,
                                                                   const int8_t*, const float*,
                                                                   const float*, int8_t*, float*,
                                                                   int, int, uint64_t);
template hipError_t launch_q35_kernel_rocmfp4_expert_down<true>(dim3, dim3, hipStream_t,
                                                                const ExpertAddress*, const int8_t*,
                                                                const float*, float*, int, int,
                                                                uint64_t);
template hipError_t launch_q35_kernel_rocmfp4_expert_gate_up_batch<true>(
    dim3, dim3, hipStream_t, const ExpertAddress*, const int32_t*, const float*, const int8_t*,
    const float*, float*, int, int, int, int, uint64_t);
template hipError_t launch_q35_kernel_rocmfp4_expert_down_batch<true>(dim3, dim3, hipStream_t,
                                                                      const ExpertAddress*,
                                                                      const int32_t*, const int8_t*,
                                                                      const float*, float*, int,
                                                                      int, int, int, uint64_t);
template hipError_t launch_q35_kernel_moe_gate_up_wmma<true>(
    dim3, dim3, hipStream_t, int8_t*, float*, const ExpertAddress*, const int8_t*, const float*,
    const uint32_t*, const uint32_t*, const uint32_t*, const uint32_t*, const uint32_t*,
    const uint32_t*, const float*, uint64_t, int, int, int);
template hipError_t launch_q35_kernel_moe_down_wmma<true>(dim3, dim3, hipStream_t, float*,
                                                          const ExpertAddress*, const int8_t*,
                                                          const float*, const uint32_t*,
                                                          const uint32_t*, const uint32_t*,
                                                          const uint32_t*, const uint32_t*,
                                                          const uint32_t*, uint64_t, int, int, int);

PARVELIN_REGISTER_KERNEL_AS("q35_kernel_rocmfp4_expert_gate_up<true>",
                            q35_kernel_rocmfp4_expert_gate_up<true>);
PARVELIN_REGISTER_KERNEL_AS("q35_kernel_rocmfp4_expert_down<true>",
                            q35_kernel_rocmfp4_expert_down<true>);
PARVELIN_REGISTER_KERNEL_AS("q35_kernel_rocmfp4_expert_gate_up_batch<true>",
                            q35_kernel_rocmfp4_expert_gate_up_batch<true>);
PARVELIN_REGISTER_KERNEL_AS("q35_kernel_rocmfp4_expert_down_batch<true>",
                            q35_kernel_rocmfp4_expert_down_batch<true>);
PARVELIN_REGISTER_KERNEL_AS("q35_kernel_moe_gate_up_wmma<true>", q35_kernel_moe_gate_up_wmma<true>);
PARVELIN_REGISTER_KERNEL_AS("q35_kernel_moe_down_wmma<true>", q35_kernel_moe_down_wmma<true>);

}  // namespace parvelin::qwen35moe
