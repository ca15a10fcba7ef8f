// 4-bit weight matrix products on Q8 activations. The decode forms give each row one or more
// 32-lane groups that stride over the row's blocks; the batched forms reuse one read of a weight
// block for several tokens. Out-of-range rows still take part in every collective.
#include "backends/qwen35moe/gpu/q35_device.h"
#include "backends/qwen35moe/gpu/q35_kernels.h"
#include "backends/qwen35moe/gpu/q35_launch.h"
#include "gpu/kernel_registry.h"

namespace parvelin::qwen35moe {

template <bool kFast, int kGroups>
__global__ void q35_kernel_rocmfp4_matvec(const uint8_t* weights, const int8_t* q8,
                                          const float* scales, float* out, int rows, int cols) {
  constexpr int kRowsPerBlock = 8 / kGroups;
  __shared__ float partial[8];
  const int row = blockIdx.x * kRowsPerBlock + threadIdx.y;
  const int blocks_per_row = cols / kQ8Group;
  float acc = 0.0f;
  if (row < rows) {
    acc = fp4_row_dot_rows<kFast>(weights, row, blocks_per_row, q8, scales, threadIdx.x,
                                  kGroups * kWave);
  }
  acc = wave_reduce_sum(acc);
  if (kGroups == 1) {
    if (row < rows && threadIdx.x == 0) out[row] = acc;
    return;
  }
  const int group = threadIdx.x / kWave;
  if (wave_lane() == 0) partial[threadIdx.y * kGroups + group] = acc;
  __syncthreads();
  if (row < rows && threadIdx.x == 0) {
    float total = 0.0f;
    for (int g = 0; g < kGroups; ++g) total += partial[threadIdx.y * kGroups + g];
    out[row] = total;
  }
}

template <bool kFast>
__global__ void q35_kernel_rocmfp4_gate_up(const uint8_t* gate, const uint8_t* up, const int8_t* q8,
                                           const float* scales, float* out, int rows, int cols) {
  const int blocks_per_row = cols / kQ8Group;
  for (int row = blockIdx.x * blockDim.y + threadIdx.y; row < rows; row += gridDim.x * blockDim.y) {
    float g = fp4_row_dot_rows<kFast>(gate, row, blocks_per_row, q8, scales, threadIdx.x, kWave);
    float u = fp4_row_dot_rows<kFast>(up, row, blocks_per_row, q8, scales, threadIdx.x, kWave);
    g = wave_reduce_sum(g);
    u = wave_reduce_sum(u);
    if (threadIdx.x == 0) out[row] = silu(g) * u;
  }
}

template <bool kFast>
__global__ void q35_kernel_rocmfp4_matvec_batch(const uint8_t* weights, const int8_t* q8,
                                                const float* scales, float* out, int rows, int cols,
                                                int n) {
  constexpr int kTokens = 8;
  const int row = blockIdx.x * blockDim.y + threadIdx.y;
  const int first_token = blockIdx.y * kTokens;
  const int blocks_per_row = cols / kQ8Group;
  for (int j = 0; j < kTokens; ++j) {
    const int t = first_token + j;
    float acc = 0.0f;
    if (row < rows && t < n) {
      const int64_t at = static_cast<int64_t>(t) * cols;
      acc = fp4_row_dot_rows<kFast>(weights, row, blocks_per_row, q8 + at, scales + at / kQ8Group,
                                    threadIdx.x, kWave);
    }
    acc = wave_reduce_sum(acc);
    if (row < rows && t < n && threadIdx.x == 0) out[static_cast<int64_t>(t) * rows + row] = acc;
  }
}

// 64 rows x 64 tokens per block, 16 rows per wave; lane l computes tokens l and l + 32 of its
// wave's rows, so each weight block read serves 64 tokens.
template <bool kFast>
__global__ void __launch_bounds__(128)
    q35_kernel_rocmfp4_matmul_batch_wmma(const uint8_t* weights, const int8_t* q8,
                                         const float* scales, float* out, int rows, int cols,
                                         int n) {
  constexpr int kRowsPerWave = 16;
  const int first_row = blockIdx.x * 64 + flat_wave() * kRowsPerWave;
  const int token[2] = {static_cast<int>(blockIdx.y) * 64 + wave_lane(),
                        static_cast<int>(blockIdx.y) * 64 + wave_lane() + kWave};
  const int blocks_per_row = cols / kQ8Group;
  const bool tiled = rows % static_cast<int>(fp4::kTileRows) == 0;
  const int bytes = fp4_block_bytes<kFast>();
  for (int i = 0; i < kRowsPerWave; ++i) {
    const int row = first_row + i;
    if (row >= rows) break;
    for (int j = 0; j < 2; ++j) {
      const int t = token[j];
      if (t >= n) continue;
      const int64_t at = static_cast<int64_t>(t) * cols;
      float acc = 0.0f;
      for (int b = 0; b < blocks_per_row; ++b) {
        const uint64_t offset = tiled ? fp4::tile16_block_offset(row, b, blocks_per_row, bytes)
                                      : (static_cast<uint64_t>(row) * blocks_per_row + b) * bytes;
        acc += fp4_block_dot<kFast>(weights + offset, q8 + at + b * kQ8Group) *
               scales[at / kQ8Group + b];
      }
      out[static_cast<int64_t>(t) * rows + row] = acc;
    }
  }
}

__global__ void q35_kernel_tile_resident_rocmfp4(uint8_t* tiled, const uint8_t* row_major, int rows,
                                                 int blocks_per_row, int block_bytes) {
  const int64_t group = blockIdx.x;
  if ((group + 1) * static_cast<int64_t>(fp4::kTileRows) > rows) return;
  const int64_t tile_bytes = static_cast<int64_t>(fp4::kTileRows) * block_bytes;
  const int64_t group_bytes = tile_bytes * blocks_per_row;
  const int64_t first_row = group * fp4::kTileRows;
  for (int64_t j = threadIdx.x; j < group_bytes; j += blockDim.x) {
    const int64_t column = j / tile_bytes;
    const int64_t row = first_row + (j % tile_bytes) / block_bytes;
    const int64_t byte = j % block_bytes;
    tiled[group * group_bytes + j] =
        row_major[(row * blocks_per_row + column) * block_bytes + byte];
  }
}

template <bool kFast, int kGroups>
hipError_t launch_q35_kernel_rocmfp4_matvec(dim3 grid, dim3 block, hipStream_t stream,
                                            const uint8_t* weights, const int8_t* q8,
                                            const float* scales, float* out, int rows, int cols) {
  Q35_LAUNCH((q35_kernel_rocmfp4_matvec<kFast, kGroups>), weights, q8, scales, out, rows, cols);
}

template <bool kFast>
hipError_t launch_q35_kernel_rocmfp4_gate_up(dim3 grid, dim3 block, hipStream_t stream,
                                             const uint8_t* gate, const uint8_t* up,
                                             const int8_t* q8, const float* scales, float* out,
                                             int rows, int cols) {
  Q35_LAUNCH((q35_kernel_rocmfp4_gate_up<kFast>), gate, up, q8, scales, out, rows, cols);
}

template <bool kFast>
hipError_t launch_q35_kernel_rocmfp4_matvec_batch(dim3 grid, dim3 block, hipStream_t stream,
                                                  const uint8_t* weights, const int8_t* q8,
                                                  const float* scales, float* out, int rows,
                                                  int cols, int n) {
  Q35_LAUNCH((q35_kernel_rocmfp4_matvec_batch<kFast>), weights, q8, scales, out, rows, cols, n);
}

template <bool kFast>
hipError_t launch_q35_kernel_rocmfp4_matmul_batch_wmma(dim3 grid, dim3 block, hipStream_t stream,
                                                       const uint8_t* weights, const int8_t* q8,
                                                       const float* scales, float* out, int rows,
                                                       int cols, int n) {
  Q35_LAUNCH((q35_kernel_rocmfp4_matmul_batch_wmma<kFast>), weights, q8, scales, out, rows, cols,
             n);
}

hipError_t launch_q35_kernel_tile_resident_rocmfp4(dim3 grid, dim3 block, hipStream_t stream,
                                                   uint8_t* tiled, const uint8_t* row_major,
                                                   int rows, int blocks_per_row, int block_bytes) {
  Q35_LAUNCH(q35_kernel_tile_resident_rocmfp4, tiled, row_major, rows, blocks_per_row, block_bytes);
}

#define Q35_MATVEC(fast, groups)                                      \
  template hipError_t launch_q35_kernel_rocmfp4_matvec<fast, groups>( \
      dim3, dim3, hipStream_t, const uint8_t*, const int8_t*, const float*, float*, int, int);
Q35_MATVEC(true, 1)
Q35_MATVEC(true, 2)
Q35_MATVEC(true, 4)
Q35_MATVEC(false, 1)
Q35_MATVEC(false, 2)
Q35_MATVEC(false, 4)
#undef Q35_MATVEC

template hipError_t launch_q35_kernel_rocmfp4_gate_up<true>(dim3, dim3, hipStream_t, const uint8_t*,
                                                            const uint8_t*, const int8_t*,
                                                            const float*, float*, int, int);
template hipError_t launch_q35_kernel_rocmfp4_matvec_batch<true>(dim3, dim3, hipStream_t,
                                                                 const uint8_t*, const int8_t*,
                                                                 const float*, float*, int, int,
                                                                 int);
template hipError_t launch_q35_kernel_rocmfp4_matvec_batch<false>(dim3, dim3, hipStream_t,
                                                                  const uint8_t*, const int8_t*,
                                                                  const float*, float*, int, int,
                                                                  int);
template hipError_t launch_q35_kernel_rocmfp4_matmul_batch_wmma<true>(dim3, dim3, hipStream_t,
                                                                      const uint8_t*, const int8_t*,
                                                                      const float*, float*, int,
                                                                      int, int);
template hipError_t launch_q35_kernel_rocmfp4_matmul_batch_wmma<false>(dim3, dim3, hipStream_t,
                                                                       const uint8_t*,
                                                                       const int8_t*, const float*,
                                                                       float*, int, int, int);

PARVELIN_REGISTER_KERNEL_AS("q35_kernel_rocmfp4_matvec<true, 1>",
                            q35_kernel_rocmfp4_matvec<true, 1>);
PARVELIN_REGISTER_KERNEL_AS("q35_kernel_rocmfp4_matvec<true, 2>",
                            q35_kernel_rocmfp4_matvec<true, 2>);
PARVELIN_REGISTER_KERNEL_AS("q35_kernel_rocmfp4_matvec<true, 4>",
                            q35_kernel_rocmfp4_matvec<true, 4>);
PARVELIN_REGISTER_KERNEL_AS("q35_kernel_rocmfp4_matvec<false, 1>",
                            q35_kernel_rocmfp4_matvec<false, 1>);
PARVELIN_REGISTER_KERNEL_AS("q35_kernel_rocmfp4_matvec<false, 2>",
                            q35_kernel_rocmfp4_matvec<false, 2>);
PARVELIN_REGISTER_KERNEL_AS("q35_kernel_rocmfp4_matvec<false, 4>",
                            q35_kernel_rocmfp4_matvec<false, 4>);
PARVELIN_REGISTER_KERNEL_AS("q35_kernel_rocmfp4_gate_up<true>", q35_kernel_rocmfp4_gate_up<true>);
PARVELIN_REGISTER_KERNEL_AS("q35_kernel_rocmfp4_matvec_batch<true>",
                            q35_kernel_rocmfp4_matvec_batch<true>);
PARVELIN_REGISTER_KERNEL_AS("q35_kernel_rocmfp4_matvec_batch<false>",
                            q35_kernel_rocmfp4_matvec_batch<false>);
PARVELIN_REGISTER_KERNEL_AS("q35_kernel_rocmfp4_matmul_batch_wmma<true>",
                            q35_kernel_rocmfp4_matmul_batch_wmma<true>);
PARVELIN_REGISTER_KERNEL_AS("q35_kernel_rocmfp4_matmul_batch_wmma<false>",
                            q35_kernel_rocmfp4_matmul_batch_wmma<false>);
PARVELIN_REGISTER_KERNEL(q35_kernel_tile_resident_rocmfp4);

}  // namespace parvelin::qwen35moe
