// Q2_K expert kernels. The Q8_K forms run blocks of 8 x 32 threads: 32 rows of one expert (or
// one tile of pairs), eight threads a row, each thread one part of every 256-element block,
// integer dot products four at a time. The f32 forms run one wave a row and decode each weight
// block once for up to eight items.
#include "gpu/device_math.h"
#include "gpu/hip.h"
#include "gpu/kernel_registry.h"
#include "kernels/launch_check.h"
#include "kernels/q2k_dot.h"
#include "kernels/q2k_experts.h"

namespace parvelin::kernels {

namespace {

constexpr int kBatchRowsPerBlock = 2;

__device__ __forceinline__ const uint8_t* q2k_row(const uint8_t* matrix, int row, int cols) {
  return matrix + static_cast<int64_t>(row) * (cols / kSuperBlock) * kQ2KBlockBytes;
}

__device__ __forceinline__ const uint8_t* q8k_row(const uint8_t* rows, int64_t row, int cols) {
  return rows + row * (cols / kSuperBlock) * kQ8KBlockBytes;
}

// The row this thread's group of eight serves, and the thread's part.
__device__ __forceinline__ int group_row() {
  return static_cast<int>(blockIdx.x) * kQ2KRowsPerBlock + static_cast<int>(threadIdx.y);
}
__device__ __forceinline__ int group_part() { return static_cast<int>(threadIdx.x); }

// The expert whose tiles hold tile t: the last i with tile_offsets[i] <= t (empty experts share
// their start with the next one, so the last match is the one that owns the tile); -1 when t is
// past the last tile.
__device__ int expert_of_tile(const uint32_t* tile_offsets, int experts, uint32_t t) {
  if (t >= tile_offsets[experts]) return -1;
  int low = 0, high = experts - 1;
  while (low < high) {
    const int mid = (low + high + 1) / 2;
    if (tile_offsets[mid] <= t) {
      low = mid;
    } else {
      high = mid - 1;
    }
  }
  return low;
}

}  // namespace

__global__ void __launch_bounds__(256)
    kernel_q2k_matvec_dp4a_experts(const uint64_t* table, const uint8_t* input, float* out,
                                   int rows, int cols, uint64_t offset, int per_expert_input) {
  const int row = group_row();
  const int part = group_part();
  const int e = static_cast<int>(blockIdx.y);
  float sum = 0;
  if (row < rows) {
    const uint8_t* w = q2k_row(reinterpret_cast<const uint8_t*>(table[e] + offset), row, cols);
    const uint8_t* x = q8k_row(input, per_expert_input != 0 ? e : 0, cols);
    const int blocks = cols / kSuperBlock;
    for (int b = 0; b < blocks; ++b) {
      const Q2KPart p = load_q2k_part(w + static_cast<int64_t>(b) * kQ2KBlockBytes, part);
      sum += q2k_part_dot_q8k(p, x + static_cast<int64_t>(b) * kQ8KBlockBytes, part);
    }
  }
  sum = lane_group_sum<kQ2KThreadsPerRow>(sum);
  if (row < rows && part == 0) out[static_cast<int64_t>(e) * rows + row] = sum;
}

__global__ void __launch_bounds__(256)
    kernel_q2k_matvec_dp4a_grouped_8(const uint64_t* table, const uint8_t* input,
                                     const int32_t* token_index, const uint32_t* pair_counts,
                                     const uint32_t* pair_offsets, const uint32_t* tile_offsets,
                                     float* out, int experts, int rows, int cols, uint64_t offset,
                                     int indexed_input) {
  const auto t = static_cast<uint32_t>(blockIdx.y);
  const int expert = expert_of_tile(tile_offsets, experts, t);
  if (expert < 0) return;  // the whole block leaves together
  const uint32_t first = pair_offsets[expert] + kQ2KTilePairs * (t - tile_offsets[expert]);
  const uint32_t end = pair_offsets[expert] + pair_counts[expert];
  const int pairs =
      end > first ? static_cast<int>(end - first < kQ2KTilePairs ? end - first : kQ2KTilePairs) : 0;
  const int row = group_row();
  const int part = group_part();
  float sums[kQ2KTilePairs] = {};
  if (row < rows) {
    const uint8_t* w = q2k_row(reinterpret_cast<const uint8_t*>(table[expert] + offset), row, cols);
    const uint8_t* x[kQ2KTilePairs];
    for (int j = 0; j < pairs; ++j) {
      const int64_t p = first + j;
      x[j] = q8k_row(input, indexed_input != 0 ? token_index[p] : p, cols);
    }
    const int blocks = cols / kSuperBlock;
    for (int b = 0; b < blocks; ++b) {
      const Q2KPart q = load_q2k_part(w + static_cast<int64_t>(b) * kQ2KBlockBytes, part);
      for (int j = 0; j < pairs; ++j) {
        sums[j] += q2k_part_dot_q8k(q, x[j] + static_cast<int64_t>(b) * kQ8KBlockBytes, part);
      }
    }
  }
  for (int j = 0; j < kQ2KTilePairs; ++j) sums[j] = lane_group_sum<kQ2KThreadsPerRow>(sums[j]);
  if (row >= rows || part != 0) return;
  for (int j = 0; j < pairs; ++j) out[(static_cast<int64_t>(first) + j) * rows + row] = sums[j];
}

namespace {

// One wave a row, up to eight items; item i's input row is input + rows_of[i] x cols.
__device__ void q2k_batch_rows(const uint8_t* matrix, const float* input,
                               const int32_t* token_index, float* out, int rows, int cols,
                               int item_count) {
  const int row = static_cast<int>(blockIdx.x) * kBatchRowsPerBlock + static_cast<int>(threadIdx.y);
  if (row >= rows) return;  // one wave is one row, so the wave leaves together
  const int first = static_cast<int>(blockIdx.y) * kQ2KTilePairs;
  const int items = item_count - first < kQ2KTilePairs ? item_count - first : kQ2KTilePairs;
  const float* x[kQ2KTilePairs];
  for (int j = 0; j < items; ++j) {
    const int64_t source = token_index != nullptr ? token_index[first + j] : first + j;
    x[j] = input + source * cols;
  }
  const uint8_t* w = q2k_row(matrix, row, cols);
  const int lane = lane_id();
  float sums[kQ2KTilePairs] = {};
  const int blocks = cols / kSuperBlock;
  for (int b = 0; b < blocks; ++b) {
    const Q2KLaneValues values = load_q2k_lane(w + static_cast<int64_t>(b) * kQ2KBlockBytes, lane);
    for (int j = 0; j < items; ++j) {
      sums[j] += q2k_lane_dot_f32(values, x[j] + static_cast<int64_t>(b) * kSuperBlock, lane);
    }
  }
  for (int j = 0; j < kQ2KTilePairs; ++j) sums[j] = wave_reduce_sum(sums[j]);
  if (lane != 0) return;
  for (int j = 0; j < items; ++j) out[static_cast<int64_t>(first + j) * rows + row] = sums[j];
}

}  // namespace

__global__ void kernel_q2k_batch_indexed_8(const uint8_t* expert_base, uint64_t offset,
                                           const float* input, const int32_t* token_index,
                                           float* out, int rows, int cols, int item_count) {
  q2k_batch_rows(expert_base + offset, input, token_index, out, rows, cols, item_count);
}

__global__ void kernel_q2k_batch_contig_8(const uint8_t* expert_base, uint64_t offset,
                                          const float* input, float* out, int rows, int cols,
                                          int item_count) {
  q2k_batch_rows(expert_base + offset, input, nullptr, out, rows, cols, item_count);
}

namespace {

const dim3 kQ8KBlock(kQ2KThreadsPerRow, kQ2KRowsPerBlock, 1);

}  // namespace

KernelResult launch_kernel_q2k_matvec_dp4a_experts(hipStream_t stream, const uint64_t* expert_table,
                                                   const void* input, float* out, int32_t experts,
                                                   int32_t rows, int32_t cols,
                                                   uint64_t matrix_offset,
                                                   int32_t per_expert_input) {
  hipLaunchKernelGGL(kernel_q2k_matvec_dp4a_experts,
                     dim3(blocks_for(rows, kQ2KRowsPerBlock), static_cast<uint32_t>(experts)),
                     kQ8KBlock, 0, stream, expert_table, static_cast<const uint8_t*>(input), out,
                     rows, cols, matrix_offset, per_expert_input);
  return check_launch("kernel_q2k_matvec_dp4a_experts");
}

KernelResult launch_kernel_q2k_matvec_dp4a_grouped_8(
    hipStream_t stream, const uint64_t* expert_table, const void* input, const int32_t* token_index,
    const uint32_t* pair_counts, const uint32_t* pair_offsets, const uint32_t* tile_offsets,
    float* out, int32_t experts, int32_t tile_count, int32_t rows, int32_t cols,
    uint64_t matrix_offset, int32_t indexed_input) {
  hipLaunchKernelGGL(kernel_q2k_matvec_dp4a_grouped_8,
                     dim3(blocks_for(rows, kQ2KRowsPerBlock), static_cast<uint32_t>(tile_count)),
                     kQ8KBlock, 0, stream, expert_table, static_cast<const uint8_t*>(input),
                     token_index, pair_counts, pair_offsets, tile_offsets, out, experts, rows, cols,
                     matrix_offset, indexed_input);
  return check_launch("kernel_q2k_matvec_dp4a_grouped_8");
}

KernelResult launch_kernel_q2k_batch_indexed_8(hipStream_t stream, const void* expert_base,
                                               uint64_t matrix_offset, const float* input,
                                               const int32_t* token_index, float* out, int32_t rows,
                                               int32_t cols, int32_t item_count) {
  hipLaunchKernelGGL(
      kernel_q2k_batch_indexed_8,
      dim3(blocks_for(rows, kBatchRowsPerBlock), blocks_for(item_count, kQ2KTilePairs)),
      dim3(kWaveSize, kBatchRowsPerBlock), 0, stream, static_cast<const uint8_t*>(expert_base),
      matrix_offset, input, token_index, out, rows, cols, item_count);
  return check_launch("kernel_q2k_batch_indexed_8");
}

KernelResult launch_kernel_q2k_batch_contig_8(hipStream_t stream, const void* expert_base,
                                              uint64_t matrix_offset, const float* input,
                                              float* out, int32_t rows, int32_t cols,
                                              int32_t item_count) {
  hipLaunchKernelGGL(
      kernel_q2k_batch_contig_8,
      dim3(blocks_for(rows, kBatchRowsPerBlock), blocks_for(item_count, kQ2KTilePairs)),
      dim3(kWaveSize, kBatchRowsPerBlock), 0, stream, static_cast<const uint8_t*>(expert_base),
      matrix_offset, input, out, rows, cols, item_count);
  return check_launch("kernel_q2k_batch_contig_8");
}

PARVELIN_REGISTER_KERNEL(kernel_q2k_matvec_dp4a_experts);
PARVELIN_REGISTER_KERNEL(kernel_q2k_matvec_dp4a_grouped_8);
PARVELIN_REGISTER_KERNEL(kernel_q2k_batch_indexed_8);
PARVELIN_REGISTER_KERNEL(kernel_q2k_batch_contig_8);

}  // namespace parvelin::kernels
