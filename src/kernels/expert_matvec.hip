// Expert matrix-vector kernels. Grid (row blocks, experts): block (b, e) serves rows
// b x blockDim.y onwards of expert e, one 32-lane wave per row walking the row's K-quant
// blocks; the matrix of expert e starts at table[e] + offset. The dense Q8_0 fused gate/up
// splits each row over two or four waves that meet in static shared memory.
#include "gpu/device_math.h"
#include "gpu/hip.h"
#include "gpu/kernel_registry.h"
#include "kernels/expert_matvec.h"
#include "kernels/launch_check.h"
#include "kernels/quant_dot.h"

namespace parvelin::kernels {

namespace {

struct Q4KLane {
  static constexpr int kBlockBytes = kQ4KBlockBytes;
  __device__ float operator()(const uint8_t* b, const float* x, int lane) const {
    return q4k_lane_dot_f32(b, x, lane);
  }
};
struct Q5KLane {
  static constexpr int kBlockBytes = kQ5KBlockBytes;
  __device__ float operator()(const uint8_t* b, const float* x, int lane) const {
    return q5k_lane_dot_f32(b, x, lane);
  }
};
struct Q6KLane {
  static constexpr int kBlockBytes = kQ6KBlockBytes;
  __device__ float operator()(const uint8_t* b, const float* x, int lane) const {
    return q6k_lane_dot_f32(b, x, lane);
  }
};

__device__ __forceinline__ int expert_row() {
  return static_cast<int>(blockIdx.x * blockDim.y + threadIdx.y);
}

__device__ __forceinline__ int expert_index() { return static_cast<int>(blockIdx.y); }

// Row `row` of the matrix at table[expert] + offset.
template <class Lane>
__device__ __forceinline__ const uint8_t* expert_matrix_row(const uint64_t* table, int expert,
                                                            uint64_t offset, int row, int cols) {
  const auto* matrix = reinterpret_cast<const uint8_t*>(table[expert] + offset);
  return matrix + static_cast<int64_t>(row) * (cols / kSuperBlock) * Lane::kBlockBytes;
}

// The wave's dot product of one K-quant row with cols f32 inputs; every lane gets the sum.
template <class Lane>
__device__ float wave_row_dot(const uint8_t* row, const float* x, int cols) {
  const int blocks = cols / kSuperBlock;
  float part = 0;
  for (int b = 0; b < blocks; ++b) {
    part +=
        Lane{}(row + static_cast<int64_t>(b) * Lane::kBlockBytes, x + b * kSuperBlock, lane_id());
  }
  return wave_reduce_sum(part);
}

template <class Lane, bool kPerExpertInput>
__device__ void expert_matvec(const uint64_t* table, const float* x, float* out, int rows, int cols,
                              uint64_t offset) {
  const int row = expert_row();
  if (row >= rows) return;
  const int e = expert_index();
  const float* v = kPerExpertInput ? x + static_cast<int64_t>(e) * cols : x;
  const float sum =
      wave_row_dot<Lane>(expert_matrix_row<Lane>(table, e, offset, row, cols), v, cols);
  if (lane_id() == 0) out[static_cast<int64_t>(e) * rows + row] = sum;
}

__device__ __forceinline__ float silu(float v) { return v / (1.0f + expf(-v)); }

template <class Lane>
__device__ void fused_gate_up_silu(const uint64_t* table, const float* x, float* out, int rows,
                                   int cols, uint64_t gate_offset, uint64_t up_offset) {
  const int row = expert_row();
  if (row >= rows) return;
  const int e = expert_index();
  const float g =
      wave_row_dot<Lane>(expert_matrix_row<Lane>(table, e, gate_offset, row, cols), x, cols);
  const float u =
      wave_row_dot<Lane>(expert_matrix_row<Lane>(table, e, up_offset, row, cols), x, cols);
  if (lane_id() == 0) out[static_cast<int64_t>(e) * rows + row] = silu(g) * u;
}

// Dense Q8_0 gate and up rows on the Q8 activation, each row split over kWaves waves.
template <int kWaves>
__device__ void q8_0_gate_up_silu(const uint8_t* gate, const uint8_t* up, const int8_t* xq,
                                  const float* xs, float* out, int rows, int cols,
                                  float* partials) {
  const int row = expert_row();
  const int blocks = cols / kQ8GroupSize;
  const int64_t row_bytes = static_cast<int64_t>(blocks) * kQ8_0BlockBytes;
  const int part = static_cast<int>(threadIdx.x);
  float g_part = 0, u_part = 0;
  if (row < rows) {
    g_part = q8_0_row_part_q8(gate + row * row_bytes, xq, xs, blocks, part, kWaves * kWaveSize);
    u_part = q8_0_row_part_q8(up + row * row_bytes, xq, xs, blocks, part, kWaves * kWaveSize);
  }
  const int rows_per_block = static_cast<int>(blockDim.y);
  const float g = multi_wave_sum<kWaves>(g_part, partials);
  const float u = multi_wave_sum<kWaves>(u_part, partials + rows_per_block * kWaves);
  if (row < rows && threadIdx.x == 0) out[row] = silu(g) * u;
}

// Q4_K weights on Q8_K input rows: the wave's dot of one row with one Q8_K row.
__device__ float wave_q4k_q8k_dot(const uint8_t* row, const uint8_t* x_q8k, int cols) {
  const int blocks = cols / kSuperBlock;
  float part = 0;
  for (int b = 0; b < blocks; ++b) {
    const Q4KLaneWeights w =
        load_q4k_lane(row + static_cast<int64_t>(b) * kQ4KBlockBytes, lane_id());
    part += q4k_lane_dot_q8k(w, x_q8k + static_cast<int64_t>(b) * kQ8KBlockBytes, lane_id());
  }
  return wave_reduce_sum(part);
}

// One thread's dot of a whole Q4_K block with a Q8_K block, walking the 32 lane shares.
__device__ float thread_q4k_q8k_block_dot(const uint8_t* block, const uint8_t* x_block) {
  float sum = 0;
  for (int lane = 0; lane < kWaveSize; ++lane) {
    sum += q4k_lane_dot_q8k(load_q4k_lane(block, lane), x_block, lane);
  }
  return sum;
}

constexpr int kQ8KExpertRowsPerBlock = 8;  // 256 threads, one wave a row
constexpr int kDownSumRowsPerBlock = 128;  // 256 threads, two a row

}  // namespace

__global__ void kernel_q4k_matvec_shared(const uint64_t* table, const float* x, float* out,
                                         int rows, int cols, uint64_t offset) {
  expert_matvec<Q4KLane, false>(table, x, out, rows, cols, offset);
}

__global__ void kernel_q4k_matvec_per_expert(const uint64_t* table, const float* x, float* out,
                                             int rows, int cols, uint64_t offset) {
  expert_matvec<Q4KLane, true>(table, x, out, rows, cols, offset);
}

__global__ void kernel_q5k_matvec_per_expert(const uint64_t* table, const float* x, float* out,
                                             int rows, int cols, uint64_t offset) {
  expert_matvec<Q5KLane, true>(table, x, out, rows, cols, offset);
}

__global__ void kernel_q6k_matvec_shared(const uint64_t* table, const float* x, float* out,
                                         int rows, int cols, uint64_t offset) {
  expert_matvec<Q6KLane, false>(table, x, out, rows, cols, offset);
}

__global__ void kernel_q6k_matvec_per_expert(const uint64_t* table, const float* x, float* out,
                                             int rows, int cols, uint64_t offset) {
  expert_matvec<Q6KLane, true>(table, x, out, rows, cols, offset);
}

__global__ void kernel_q4k_fused_gate_up_silu(const uint64_t* table, const float* x, float* out,
                                              int rows, int cols, uint64_t gate_offset,
                                              uint64_t up_offset) {
  fused_gate_up_silu<Q4KLane>(table, x, out, rows, cols, gate_offset, up_offset);
}

__global__ void kernel_q6k_fused_gate_up_silu(const uint64_t* table, const float* x, float* out,
                                              int rows, int cols, uint64_t gate_offset,
                                              uint64_t up_offset) {
  fused_gate_up_silu<Q6KLane>(table, x, out, rows, cols, gate_offset, up_offset);
}

__global__ void kernel_q8_0_gate_up_silu_dp4a_mw_4(const uint8_t* gate, const uint8_t* up,
                                                   const int8_t* xq, const float* xs, float* out,
                                                   int rows, int cols) {
  __shared__ float partials[64];  // 256 bytes: gate then up, two rows of four waves each
  q8_0_gate_up_silu<4>(gate, up, xq, xs, out, rows, cols, partials);
}

__global__ void kernel_q8_0_gate_up_silu_dp4a_mw_2(const uint8_t* gate, const uint8_t* up,
                                                   const int8_t* xq, const float* xs, float* out,
                                                   int rows, int cols) {
  __shared__ float partials[64];  // 256 bytes: gate then up, four rows of two waves each
  q8_0_gate_up_silu<2>(gate, up, xq, xs, out, rows, cols, partials);
}

__global__ void __launch_bounds__(256)
    kernel_q4k_q8k_gate_up_silu_experts(const uint64_t* table, const uint8_t* x_q8k,
                                        const int32_t* input_rows, float* out, int experts,
                                        int rows, int cols, uint64_t gate_offset,
                                        uint64_t up_offset) {
  const int wave = static_cast<int>(threadIdx.x) / kWaveSize;
  const int row = static_cast<int>(blockIdx.x) * kQ8KExpertRowsPerBlock + wave;
  const int e = expert_index();
  if (row >= rows || e >= experts) return;
  const int input_row = input_rows != nullptr ? input_rows[e] : 0;
  const uint8_t* x =
      x_q8k + static_cast<int64_t>(input_row) * (cols / kSuperBlock) * kQ8KBlockBytes;
  const float g =
      wave_q4k_q8k_dot(expert_matrix_row<Q4KLane>(table, e, gate_offset, row, cols), x, cols);
  const float u =
      wave_q4k_q8k_dot(expert_matrix_row<Q4KLane>(table, e, up_offset, row, cols), x, cols);
  if (lane_id() == 0) out[static_cast<int64_t>(e) * rows + row] = silu(g) * u;
}

__global__ void __launch_bounds__(256)
    kernel_q4k_q8k_down_sum_experts(const uint64_t* table, const uint8_t* x_q8k, float* out,
                                    int experts, int rows, int cols, uint64_t offset) {
  const int row =
      static_cast<int>(blockIdx.x) * kDownSumRowsPerBlock + static_cast<int>(threadIdx.x) / 2;
  const int half = static_cast<int>(threadIdx.x) % 2;
  const int blocks = cols / kSuperBlock;
  float sum = 0;
  if (row < rows) {
    for (int e = 0; e < experts; ++e) {
      const uint8_t* w = expert_matrix_row<Q4KLane>(table, e, offset, row, cols);
      const uint8_t* x = x_q8k + static_cast<int64_t>(e) * blocks * kQ8KBlockBytes;
      for (int b = half; b < blocks; b += 2) {
        sum += thread_q4k_q8k_block_dot(w + static_cast<int64_t>(b) * kQ4KBlockBytes,
                                        x + static_cast<int64_t>(b) * kQ8KBlockBytes);
      }
    }
  }
  sum = lane_group_sum<2>(sum);
  if (row < rows && half == 0) out[row] = sum;
}

namespace {

dim3 expert_grid(int32_t rows, int32_t rows_per_block, int32_t experts) {
  // ceil(rows / rows_per_block); 64-bit so rows near the int32 limit cannot overflow.
  return dim3(blocks_for(rows, rows_per_block), static_cast<uint32_t>(experts), 1);
}

}  // namespace

KernelResult launch_kernel_expert_matvec(hipStream_t stream, int32_t kind,
                                         const uint64_t* expert_table, const float* x, float* out,
                                         int32_t experts, int32_t rows, int32_t cols,
                                         uint64_t matrix_offset, int32_t rows_per_block) {
  const dim3 grid = expert_grid(rows, rows_per_block, experts);
  const dim3 block(kWaveSize, static_cast<uint32_t>(rows_per_block), 1);
  switch (static_cast<ExpertMatvecKind>(kind)) {
    case ExpertMatvecKind::Q4KShared:
      hipLaunchKernelGGL(kernel_q4k_matvec_shared, grid, block, 0, stream, expert_table, x, out,
                         rows, cols, matrix_offset);
      return check_launch("kernel_q4k_matvec_shared");
    case ExpertMatvecKind::Q4KPerExpert:
      hipLaunchKernelGGL(kernel_q4k_matvec_per_expert, grid, block, 0, stream, expert_table, x, out,
                         rows, cols, matrix_offset);
      return check_launch("kernel_q4k_matvec_per_expert");
    case ExpertMatvecKind::Q5KPerExpert:
      hipLaunchKernelGGL(kernel_q5k_matvec_per_expert, grid, block, 0, stream, expert_table, x, out,
                         rows, cols, matrix_offset);
      return check_launch("kernel_q5k_matvec_per_expert");
    case ExpertMatvecKind::Q6KShared:
      hipLaunchKernelGGL(kernel_q6k_matvec_shared, grid, block, 0, stream, expert_table, x, out,
                         rows, cols, matrix_offset);
      return check_launch("kernel_q6k_matvec_shared");
    case ExpertMatvecKind::Q6KPerExpert:
      hipLaunchKernelGGL(kernel_q6k_matvec_per_expert, grid, block, 0, stream, expert_table, x, out,
                         rows, cols, matrix_offset);
      return check_launch("kernel_q6k_matvec_per_expert");
  }
  return {};  // a kind outside the table launches nothing
}

KernelResult launch_kernel_fused_gate_up_silu(hipStream_t stream, int32_t fused_type,
                                              const uint64_t* expert_table, const float* x,
                                              float* out, int32_t experts, int32_t rows,
                                              int32_t cols, uint64_t gate_offset,
                                              uint64_t up_offset, int32_t rows_per_block) {
  const dim3 grid = expert_grid(rows, rows_per_block, experts);
  const dim3 block(kWaveSize, static_cast<uint32_t>(rows_per_block), 1);
  if (fused_type == kFusedGateUpQ4K) {
    hipLaunchKernelGGL(kernel_q4k_fused_gate_up_silu, grid, block, 0, stream, expert_table, x, out,
                       rows, cols, gate_offset, up_offset);
    return check_launch("kernel_q4k_fused_gate_up_silu");
  }
  hipLaunchKernelGGL(kernel_q6k_fused_gate_up_silu, grid, block, 0, stream, expert_table, x, out,
                     rows, cols, gate_offset, up_offset);
  return check_launch("kernel_q6k_fused_gate_up_silu");
}

KernelResult launch_kernel_q8_0_gate_up_silu_dp4a_mw_4(hipStream_t stream, const void* gate_weights,
                                                       const void* up_weights,
                                                       const int8_t* input_quants,
                                                       const float* input_scales, float* out,
                                                       int32_t rows, int32_t cols) {
  hipLaunchKernelGGL(kernel_q8_0_gate_up_silu_dp4a_mw_4, dim3(blocks_for(rows, 2)),
                     dim3(4 * kWaveSize, 2), 0, stream, static_cast<const uint8_t*>(gate_weights),
                     static_cast<const uint8_t*>(up_weights), input_quants, input_scales, out, rows,
                     cols);
  return check_launch("kernel_q8_0_gate_up_silu_dp4a_mw_4");
}

KernelResult launch_kernel_q8_0_gate_up_silu_dp4a_mw_2(hipStream_t stream, const void* gate_weights,
                                                       const void* up_weights,
                                                       const int8_t* input_quants,
                                                       const float* input_scales, float* out,
                                                       int32_t rows, int32_t cols) {
  hipLaunchKernelGGL(kernel_q8_0_gate_up_silu_dp4a_mw_2, dim3(blocks_for(rows, 4)),
                     dim3(2 * kWaveSize, 4), 0, stream, static_cast<const uint8_t*>(gate_weights),
                     static_cast<const uint8_t*>(up_weights), input_quants, input_scales, out, rows,
                     cols);
  return check_launch("kernel_q8_0_gate_up_silu_dp4a_mw_2");
}

KernelResult launch_kernel_q4k_q8k_gate_up_silu_experts(hipStream_t stream,
                                                        const uint64_t* expert_table,
                                                        const void* input_q8k,
                                                        const int32_t* input_rows, float* out,
                                                        int32_t experts, int32_t rows, int32_t cols,
                                                        uint64_t gate_offset, uint64_t up_offset) {
  hipLaunchKernelGGL(kernel_q4k_q8k_gate_up_silu_experts,
                     dim3(blocks_for(rows, kQ8KExpertRowsPerBlock), static_cast<uint32_t>(experts)),
                     dim3(256), 0, stream, expert_table, static_cast<const uint8_t*>(input_q8k),
                     input_rows, out, experts, rows, cols, gate_offset, up_offset);
  return check_launch("kernel_q4k_q8k_gate_up_silu_experts");
}

KernelResult launch_kernel_q4k_q8k_down_sum_experts(hipStream_t stream,
                                                    const uint64_t* expert_table,
                                                    const void* input_q8k, float* out,
                                                    int32_t experts, int32_t rows, int32_t cols,
                                                    uint64_t matrix_offset) {
  hipLaunchKernelGGL(kernel_q4k_q8k_down_sum_experts, dim3(blocks_for(rows, kDownSumRowsPerBlock)),
                     dim3(256), 0, stream, expert_table, static_cast<const uint8_t*>(input_q8k),
                     out, experts, rows, cols, matrix_offset);
  return check_launch("kernel_q4k_q8k_down_sum_experts");
}

PARVELIN_REGISTER_KERNEL(kernel_q4k_matvec_shared);
PARVELIN_REGISTER_KERNEL(kernel_q4k_matvec_per_expert);
PARVELIN_REGISTER_KERNEL(kernel_q5k_matvec_per_expert);
PARVELIN_REGISTER_KERNEL(kernel_q6k_matvec_shared);
PARVELIN_REGISTER_KERNEL(kernel_q6k_matvec_per_expert);
PARVELIN_REGISTER_KERNEL(kernel_q4k_fused_gate_up_silu);
PARVELIN_REGISTER_KERNEL(kernel_q6k_fused_gate_up_silu);
PARVELIN_REGISTER_KERNEL(kernel_q8_0_gate_up_silu_dp4a_mw_4);
PARVELIN_REGISTER_KERNEL(kernel_q8_0_gate_up_silu_dp4a_mw_2);
PARVELIN_REGISTER_KERNEL(kernel_q4k_q8k_gate_up_silu_experts);
PARVELIN_REGISTER_KERNEL(kernel_q4k_q8k_down_sum_experts);

}  // namespace parvelin::kernels
