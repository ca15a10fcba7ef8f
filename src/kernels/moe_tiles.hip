// MoE prefill on the device: counting sort of (token, expert) pairs by expert, the tile list,
// the Q4_K expert feed-forward over tiles of up to eight pairs, and the weighted scatter of
// per-pair results into token rows.
#include "gpu/device_math.h"
#include "gpu/hip.h"
#include "gpu/kernel_registry.h"
#include "kernels/launch_check.h"
#include "kernels/moe_tiles.h"
#include "kernels/quant_dot.h"

namespace parvelin::kernels {

__global__ void kernel_moe_count_pairs(uint32_t* counts, const int* selected, uint32_t pair_count) {
  const uint32_t p = blockIdx.x * blockDim.x + threadIdx.x;
  if (p < pair_count) atomicAdd(&counts[selected[p]], 1u);
}

__global__ void kernel_moe_prefix_pairs(uint32_t* offsets, uint32_t* cursors,
                                        const uint32_t* counts) {
  uint32_t running = 0;
  for (int e = 0; e < kMoeExperts; ++e) {
    offsets[e] = running;
    cursors[e] = running;
    running += counts[e];
  }
  offsets[kMoeExperts] = running;
  cursors[kMoeExperts] = running;
}

__global__ void kernel_moe_scatter_pairs(uint32_t* sorted, uint32_t* cursors, const int* selected,
                                         uint32_t pair_count) {
  const uint32_t p = blockIdx.x * blockDim.x + threadIdx.x;
  if (p >= pair_count) return;
  const uint32_t slot = atomicAdd(&cursors[selected[p]], 1u);
  sorted[slot] = p;
}

__global__ void kernel_moe_build_tiles(uint32_t* tile_count, uint32_t* tile_ids,
                                       uint32_t* tile_starts, const uint32_t* counts,
                                       uint32_t tile_size) {
  uint32_t tiles = 0;
  uint32_t start = 0;
  for (uint32_t e = 0; e < kMoeExperts; ++e) {
    for (uint32_t done = 0; done < counts[e]; done += tile_size) {
      tile_ids[tiles] = e;
      tile_starts[tiles] = start + done;
      ++tiles;
    }
    start += counts[e];
  }
  *tile_count = tiles;
}

namespace {

constexpr int kTilePairs = 8;
constexpr int kWavesPerBlock = 8;

// The pairs of tile y: their indices and how many there are (0 for a surplus block).
struct TilePairs {
  uint32_t expert;
  int count;
  uint32_t pair[kTilePairs];
};

__device__ inline TilePairs tile_pairs(uint32_t tile, const uint32_t* sorted,
                                       const uint32_t* offsets, const uint32_t* counts,
                                       const uint32_t* tile_count, const uint32_t* tile_ids,
                                       const uint32_t* tile_starts) {
  TilePairs t{};
  if (tile >= *tile_count) return t;
  t.expert = tile_ids[tile];
  const uint32_t start = tile_starts[tile];
  const uint32_t end = offsets[t.expert] + counts[t.expert];
  for (uint32_t s = start; s < end && t.count < kTilePairs; ++s) t.pair[t.count++] = sorted[s];
  return t;
}

__device__ inline const uint8_t* expert_base(const uint64_t* table, uint32_t expert) {
  return reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(table[expert]));
}

// Dot products of one Q4_K matrix row with the Q8_K rows input_rows[0..count) of `inputs`,
// the weights read once for all of them. Every lane ends with the full sums.
__device__ inline void q4k_row_dots(const uint8_t* row, uint32_t blocks, const uint8_t* inputs,
                                    const uint32_t* input_rows, int count, float* sums) {
  const int lane = lane_id();
  float acc[kTilePairs] = {};
  for (uint32_t b = 0; b < blocks; ++b) {
    const Q4KLaneWeights w = load_q4k_lane(row + static_cast<uint64_t>(b) * kQ4KBlockBytes, lane);
    for (int j = 0; j < count; ++j) {
      const uint8_t* x =
          inputs + (static_cast<uint64_t>(input_rows[j]) * blocks + b) * kQ8KBlockBytes;
      acc[j] += q4k_lane_dot_q8k(w, x, lane);
    }
  }
  for (int j = 0; j < count; ++j) sums[j] = wave_reduce_sum(acc[j]);
}

__device__ inline float silu(float g) { return g / (1.0f + expf(-g)); }

// A positive activation parameter bounds the gate from above and the up value on both sides
// before the gating; zero (what the backends pass) leaves both untouched.
__device__ inline float gated(float g, float u, float limit) {
  if (limit > 0.0f) {
    g = fminf(g, limit);
    u = fminf(fmaxf(u, -limit), limit);
  }
  return silu(g) * u;
}

__device__ inline const uint8_t* q4k_row(const uint8_t* matrix, uint32_t r, uint32_t blocks) {
  return matrix + static_cast<uint64_t>(r) * blocks * kQ4KBlockBytes;
}

// Rows served by wave w of block x when a block covers rows_per_block rows.
__device__ inline uint32_t first_row(int rows_per_wave) {
  return blockIdx.x * rows_per_wave * kWavesPerBlock +
         (threadIdx.x / kWaveSize) * static_cast<uint32_t>(rows_per_wave);
}

template <int kRowsPerWave>
__device__ void down_tile(float* out, const uint64_t* table, const uint8_t* activations,
                          const TilePairs& tile, uint64_t down_offset, uint32_t blocks,
                          uint32_t embedding, uint32_t top_k) {
  if (tile.count == 0) return;
  const uint8_t* down = expert_base(table, tile.expert) + down_offset;
  float sums[kTilePairs];
  for (int i = 0; i < kRowsPerWave; ++i) {
    const uint32_t r = first_row(kRowsPerWave) + static_cast<uint32_t>(i);
    if (r >= embedding) break;
    q4k_row_dots(q4k_row(down, r, blocks), blocks, activations, tile.pair, tile.count, sums);
    if (lane_id() != 0) continue;
    for (int j = 0; j < tile.count; ++j) {
      atomicAdd(&out[static_cast<uint64_t>(tile.pair[j] / top_k) * embedding + r], sums[j]);
    }
  }
}

}  // namespace

__global__ void kernel_moe_gate_up_tile8_q4k(
    float* activations, const uint64_t* table, const uint8_t* tokens, const uint32_t* sorted,
    const uint32_t* offsets, const uint32_t* counts, const uint32_t* tile_count,
    const uint32_t* tile_ids, const uint32_t* tile_starts, const float* scores, uint64_t up_offset,
    uint32_t blocks, uint32_t intermediate, uint32_t top_k, float activation_parameter) {
  const TilePairs tile =
      tile_pairs(blockIdx.y, sorted, offsets, counts, tile_count, tile_ids, tile_starts);
  if (tile.count == 0) return;
  uint32_t token_rows[kTilePairs];
  for (int j = 0; j < tile.count; ++j) token_rows[j] = tile.pair[j] / top_k;
  const uint8_t* gate = expert_base(table, tile.expert);
  const uint8_t* up = gate + up_offset;
  float g[kTilePairs];
  float u[kTilePairs];
  constexpr int kRowsPerWave = 4;
  for (int i = 0; i < kRowsPerWave; ++i) {
    const uint32_t r = first_row(kRowsPerWave) + static_cast<uint32_t>(i);
    if (r >= intermediate) break;
    q4k_row_dots(q4k_row(gate, r, blocks), blocks, tokens, token_rows, tile.count, g);
    q4k_row_dots(q4k_row(up, r, blocks), blocks, tokens, token_rows, tile.count, u);
    if (lane_id() != 0) continue;
    for (int j = 0; j < tile.count; ++j) {
      const uint32_t p = tile.pair[j];
      activations[static_cast<uint64_t>(p) * intermediate + r] =
          gated(g[j], u[j], activation_parameter) * scores[p];
    }
  }
}

__global__ void kernel_moe_down_tile8_q4k_atomic(
    float* out, const uint64_t* table, const uint8_t* activations, const uint32_t* sorted,
    const uint32_t* offsets, const uint32_t* counts, const uint32_t* tile_count,
    const uint32_t* tile_ids, const uint32_t* tile_starts, uint64_t down_offset, uint32_t blocks,
    uint32_t embedding, uint32_t top_k) {
  const TilePairs tile =
      tile_pairs(blockIdx.y, sorted, offsets, counts, tile_count, tile_ids, tile_starts);
  down_tile<4>(out, table, activations, tile, down_offset, blocks, embedding, top_k);
}

// 128 output rows a block: sixteen rows a wave.
__global__ void kernel_moe_down_tile8_q4k_k2_atomic(
    float* out, const uint64_t* table, const uint8_t* activations, const uint32_t* sorted,
    const uint32_t* offsets, const uint32_t* counts, const uint32_t* tile_count,
    const uint32_t* tile_ids, const uint32_t* tile_starts, uint64_t down_offset, uint32_t blocks,
    uint32_t embedding, uint32_t top_k) {
  const TilePairs tile =
      tile_pairs(blockIdx.y, sorted, offsets, counts, tile_count, tile_ids, tile_starts);
  down_tile<16>(out, table, activations, tile, down_offset, blocks, embedding, top_k);
}

// Gate half of the split feed-forward: the raw gate products, one row per pair.
__global__ void kernel_moe_gate_tile8_q4k(float* gate_out, const uint64_t* table,
                                          const uint8_t* tokens, const uint32_t* sorted,
                                          const uint32_t* offsets, const uint32_t* counts,
                                          const uint32_t* tile_count, const uint32_t* tile_ids,
                                          const uint32_t* tile_starts, uint32_t blocks,
                                          uint32_t intermediate, uint32_t top_k) {
  const TilePairs tile =
      tile_pairs(blockIdx.y, sorted, offsets, counts, tile_count, tile_ids, tile_starts);
  if (tile.count == 0) return;
  uint32_t token_rows[kTilePairs];
  for (int j = 0; j < tile.count; ++j) token_rows[j] = tile.pair[j] / top_k;
  const uint8_t* gate = expert_base(table, tile.expert);
  float g[kTilePairs];
  constexpr int kRowsPerWave = 4;
  for (int i = 0; i < kRowsPerWave; ++i) {
    const uint32_t r = first_row(kRowsPerWave) + static_cast<uint32_t>(i);
    if (r >= intermediate) break;
    q4k_row_dots(q4k_row(gate, r, blocks), blocks, tokens, token_rows, tile.count, g);
    if (lane_id() != 0) continue;
    for (int j = 0; j < tile.count; ++j) {
      gate_out[static_cast<uint64_t>(tile.pair[j]) * intermediate + r] = g[j];
    }
  }
}

// Up half: reads the stored gate products from the activation rows and replaces them with the
// gated, score-weighted activations, as the fused form would have written.
__global__ void kernel_moe_up_silu_tile8_q4k(
    float* activations, const uint64_t* table, const uint8_t* tokens, const uint32_t* sorted,
    const uint32_t* offsets, const uint32_t* counts, const uint32_t* tile_count,
    const uint32_t* tile_ids, const uint32_t* tile_starts, const float* scores, uint64_t up_offset,
    uint32_t blocks, uint32_t intermediate, uint32_t top_k, float activation_parameter) {
  const TilePairs tile =
      tile_pairs(blockIdx.y, sorted, offsets, counts, tile_count, tile_ids, tile_starts);
  if (tile.count == 0) return;
  uint32_t token_rows[kTilePairs];
  for (int j = 0; j < tile.count; ++j) token_rows[j] = tile.pair[j] / top_k;
  const uint8_t* up = expert_base(table, tile.expert) + up_offset;
  float u[kTilePairs];
  constexpr int kRowsPerWave = 4;
  for (int i = 0; i < kRowsPerWave; ++i) {
    const uint32_t r = first_row(kRowsPerWave) + static_cast<uint32_t>(i);
    if (r >= intermediate) break;
    q4k_row_dots(q4k_row(up, r, blocks), blocks, tokens, token_rows, tile.count, u);
    if (lane_id() != 0) continue;
    for (int j = 0; j < tile.count; ++j) {
      const uint32_t p = tile.pair[j];
      float& slot = activations[static_cast<uint64_t>(p) * intermediate + r];
      slot = gated(slot, u[j], activation_parameter) * scores[p];
    }
  }
}

__global__ void kernel_moe_scatter_down(float* out, const float* results, const int* token,
                                        const float* weight, int width, int pair_count) {
  (void)pair_count;
  const int64_t p = blockIdx.x;
  const int j = static_cast<int>(blockIdx.y * blockDim.x + threadIdx.x);
  if (j >= width) return;
  atomicAdd(&out[static_cast<int64_t>(token[p]) * width + j], weight[p] * results[p * width + j]);
}

namespace {
uint32_t pair_blocks(uint32_t pairs) { return (pairs + 255) >> 8; }
}  // namespace

// Each launcher reports the launch's own result right after submitting it.
KernelResult launch_kernel_moe_count_pairs(hipStream_t stream, uint32_t* counts,
                                           const int* selected, uint32_t pair_count) {
  hipLaunchKernelGGL(kernel_moe_count_pairs, dim3(pair_blocks(pair_count)), dim3(256), 0, stream,
                     counts, selected, pair_count);
  return check_launch("kernel_moe_count_pairs");
}

KernelResult launch_kernel_moe_prefix_pairs(hipStream_t stream, uint32_t* offsets,
                                            uint32_t* cursors, const uint32_t* counts) {
  hipLaunchKernelGGL(kernel_moe_prefix_pairs, dim3(1), dim3(1), 0, stream, offsets, cursors,
                     counts);
  return check_launch("kernel_moe_prefix_pairs");
}

KernelResult launch_kernel_moe_scatter_pairs(hipStream_t stream, uint32_t* sorted,
                                             uint32_t* cursors, const int* selected,
                                             uint32_t pair_count) {
  hipLaunchKernelGGL(kernel_moe_scatter_pairs, dim3(pair_blocks(pair_count)), dim3(256), 0, stream,
                     sorted, cursors, selected, pair_count);
  return check_launch("kernel_moe_scatter_pairs");
}

KernelResult launch_kernel_moe_build_tiles(hipStream_t stream, uint32_t* tile_count,
                                           uint32_t* tile_ids, uint32_t* tile_starts,
                                           const uint32_t* counts, uint32_t tile_size) {
  hipLaunchKernelGGL(kernel_moe_build_tiles, dim3(1), dim3(1), 0, stream, tile_count, tile_ids,
                     tile_starts, counts, tile_size);
  return check_launch("kernel_moe_build_tiles");
}

KernelResult launch_kernel_moe_gate_up_tile8_q4k(
    hipStream_t stream, float* activations, const uint64_t* table, const uint8_t* tokens,
    const uint32_t* sorted, float activation_parameter, const uint32_t* offsets,
    const uint32_t* counts, const uint32_t* tile_count, const uint32_t* tile_ids,
    const uint32_t* tile_starts, const float* scores, uint64_t up_offset, uint32_t blocks,
    uint32_t intermediate, uint32_t top_k, uint32_t tile_bound) {
  hipLaunchKernelGGL(kernel_moe_gate_up_tile8_q4k, dim3((intermediate + 31) >> 5, tile_bound),
                     dim3(256), 0, stream, activations, table, tokens, sorted, offsets, counts,
                     tile_count, tile_ids, tile_starts, scores, up_offset, blocks, intermediate,
                     top_k, activation_parameter);
  return check_launch("kernel_moe_gate_up_tile8_q4k");
}

KernelResult launch_kernel_moe_up_silu_tile8_q4k(
    hipStream_t stream, float* activations, const uint64_t* table, const uint8_t* tokens,
    const uint32_t* sorted, float activation_parameter, const uint32_t* offsets,
    const uint32_t* counts, const uint32_t* tile_count, const uint32_t* tile_ids,
    const uint32_t* tile_starts, const float* scores, uint64_t up_offset, uint32_t blocks,
    uint32_t intermediate, uint32_t top_k, uint32_t tile_bound) {
  hipLaunchKernelGGL(kernel_moe_up_silu_tile8_q4k, dim3((intermediate + 31) >> 5, tile_bound),
                     dim3(256), 0, stream, activations, table, tokens, sorted, offsets, counts,
                     tile_count, tile_ids, tile_starts, scores, up_offset, blocks, intermediate,
                     top_k, activation_parameter);
  return check_launch("kernel_moe_up_silu_tile8_q4k");
}

KernelResult launch_kernel_moe_gate_tile8_q4k(hipStream_t stream, float* gate_out,
                                              const uint64_t* table, const uint8_t* tokens,
                                              const uint32_t* sorted, const uint32_t* offsets,
                                              const uint32_t* counts, const uint32_t* tile_count,
                                              const uint32_t* tile_ids, const uint32_t* tile_starts,
                                              uint32_t blocks, uint32_t intermediate,
                                              uint32_t top_k, uint32_t tile_bound) {
  hipLaunchKernelGGL(kernel_moe_gate_tile8_q4k, dim3((intermediate + 31) >> 5, tile_bound),
                     dim3(256), 0, stream, gate_out, table, tokens, sorted, offsets, counts,
                     tile_count, tile_ids, tile_starts, blocks, intermediate, top_k);
  return check_launch("kernel_moe_gate_tile8_q4k");
}

KernelResult launch_kernel_moe_down_tile8_q4k_atomic(
    hipStream_t stream, float* out, const uint64_t* table, const uint8_t* activations,
    const uint32_t* sorted, const uint32_t* offsets, const uint32_t* counts,
    const uint32_t* tile_count, const uint32_t* tile_ids, const uint32_t* tile_starts,
    uint64_t down_offset, uint32_t blocks, uint32_t embedding, uint32_t top_k,
    uint32_t tile_bound) {
  hipLaunchKernelGGL(kernel_moe_down_tile8_q4k_atomic, dim3((embedding + 31) >> 5, tile_bound),
                     dim3(256), 0, stream, out, table, activations, sorted, offsets, counts,
                     tile_count, tile_ids, tile_starts, down_offset, blocks, embedding, top_k);
  return check_launch("kernel_moe_down_tile8_q4k_atomic");
}

KernelResult launch_kernel_moe_down_tile8_q4k_k2_atomic(
    hipStream_t stream, float* out, const uint64_t* table, const uint8_t* activations,
    const uint32_t* sorted, const uint32_t* offsets, const uint32_t* counts,
    const uint32_t* tile_count, const uint32_t* tile_ids, const uint32_t* tile_starts,
    uint64_t down_offset, uint32_t blocks, uint32_t embedding, uint32_t top_k,
    uint32_t tile_bound) {
  hipLaunchKernelGGL(kernel_moe_down_tile8_q4k_k2_atomic, dim3((embedding + 127) >> 7, tile_bound),
                     dim3(256), 0, stream, out, table, activations, sorted, offsets, counts,
                     tile_count, tile_ids, tile_starts, down_offset, blocks, embedding, top_k);
  return check_launch("kernel_moe_down_tile8_q4k_k2_atomic");
}

KernelResult launch_kernel_moe_scatter_down(hipStream_t stream, float* out, const float* results,
                                            const int* token, const float* weight, int width,
                                            int pair_count) {
  hipLaunchKernelGGL(kernel_moe_scatter_down, dim3(pair_count, (width + 255) / 256), dim3(256), 0,
                     stream, out, results, token, weight, width, pair_count);
  return check_launch("kernel_moe_scatter_down");
}

PARVELIN_REGISTER_KERNEL(kernel_moe_count_pairs);
PARVELIN_REGISTER_KERNEL(kernel_moe_prefix_pairs);
PARVELIN_REGISTER_KERNEL(kernel_moe_scatter_pairs);
PARVELIN_REGISTER_KERNEL(kernel_moe_build_tiles);
PARVELIN_REGISTER_KERNEL(kernel_moe_gate_up_tile8_q4k);
PARVELIN_REGISTER_KERNEL(kernel_moe_down_tile8_q4k_atomic);
PARVELIN_REGISTER_KERNEL(kernel_moe_down_tile8_q4k_k2_atomic);
PARVELIN_REGISTER_KERNEL(kernel_moe_gate_tile8_q4k);
PARVELIN_REGISTER_KERNEL(kernel_moe_up_silu_tile8_q4k);
PARVELIN_REGISTER_KERNEL(kernel_moe_scatter_down);

}  // namespace parvelin::kernels
