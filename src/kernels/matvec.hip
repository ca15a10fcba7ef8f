// Dense matrix-vector products with f32 input: one thread per row (single forms) or one wave
// per row, eight rows a block (cooperative forms). The f32/f16/bf16 cooperative forms stage the
// input in dynamic shared memory so the block's eight waves read it once.
#include "gpu/device_math.h"
#include "gpu/hip.h"
#include "gpu/kernel_registry.h"
#include "kernels/launch_check.h"
#include "kernels/matvec.h"
#include "kernels/quant_dot.h"

namespace parvelin::kernels {

namespace {

constexpr int kRowsPerBlock = 8;

struct F32Weights {
  __device__ static float at(const float* w, int64_t i) { return w[i]; }
};
struct F16Weights {
  __device__ static float at(const uint16_t* w, int64_t i) { return half_bits_to_float(w[i]); }
};
struct BF16Weights {
  __device__ static float at(const uint16_t* w, int64_t i) { return bf16_bits_to_float(w[i]); }
};

template <class Format, class W>
__device__ void dense_single(const W* weights, const float* x, float* out, int rows, int cols) {
  const int row = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
  if (row >= rows) return;
  const W* w = weights + static_cast<int64_t>(row) * cols;
  float sum = 0;
  for (int c = 0; c < cols; ++c) sum += Format::at(w, c) * x[c];
  out[row] = sum;
}

__device__ inline int coop_row() {
  return static_cast<int>(blockIdx.x) * kRowsPerBlock + static_cast<int>(threadIdx.y);
}

// Copies the input into the block's shared memory; every thread of the block must call it.
__device__ inline void stage_input(float* shared_x, const float* x, int cols) {
  const int t = static_cast<int>(threadIdx.y * blockDim.x + threadIdx.x);
  for (int c = t; c < cols; c += static_cast<int>(blockDim.x * blockDim.y)) shared_x[c] = x[c];
  __syncthreads();
}

template <class Format, class W>
__device__ float dense_wave_dot(const W* weights, const float* x, int row, int cols) {
  const W* w = weights + static_cast<int64_t>(row) * cols;
  float sum = 0;
  for (int c = lane_id(); c < cols; c += kWaveSize) sum += Format::at(w, c) * x[c];
  return wave_reduce_sum(sum);
}

template <class Format, class W>
__device__ void dense_coop(const W* weights, const float* x, float* out, int rows, int cols) {
  HIP_DYNAMIC_SHARED(float, shared_x)
  stage_input(shared_x, x, cols);
  const int row = coop_row();
  if (row >= rows) return;
  const float sum = dense_wave_dot<Format>(weights, shared_x, row, cols);
  if (lane_id() == 0) out[row] = sum;
}

// One K-quant row: `lane_dot` gives one lane's share of one 256-element block.
template <int kBlockBytes, class LaneDot>
__device__ float kquant_row_part(const uint8_t* row, const float* x, int blocks, int lane,
                                 LaneDot lane_dot) {
  float sum = 0;
  for (int b = 0; b < blocks; ++b) {
    sum += lane_dot(row + static_cast<int64_t>(b) * kBlockBytes, x + b * kSuperBlock, lane);
  }
  return sum;
}

template <int kBlockBytes, class LaneDot>
__device__ void kquant_single(const uint8_t* weights, const float* x, float* out, int rows,
                              int cols, LaneDot lane_dot) {
  const int row = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
  if (row >= rows) return;
  const int blocks = cols / kSuperBlock;
  const uint8_t* w = weights + static_cast<int64_t>(row) * blocks * kBlockBytes;
  float sum = 0;
  for (int lane = 0; lane < kWaveSize; ++lane) {
    sum += kquant_row_part<kBlockBytes>(w, x, blocks, lane, lane_dot);
  }
  out[row] = sum;
}

template <int kBlockBytes, class LaneDot>
__device__ void kquant_coop(const uint8_t* weights, const float* x, float* out, int rows, int cols,
                            LaneDot lane_dot) {
  const int row = coop_row();
  if (row >= rows) return;
  const int blocks = cols / kSuperBlock;
  const uint8_t* w = weights + static_cast<int64_t>(row) * blocks * kBlockBytes;
  const float sum =
      wave_reduce_sum(kquant_row_part<kBlockBytes>(w, x, blocks, lane_id(), lane_dot));
  if (lane_id() == 0) out[row] = sum;
}

struct Q4KLane {
  __device__ float operator()(const uint8_t* b, const float* x, int lane) const {
    return q4k_lane_dot_f32(b, x, lane);
  }
};
struct Q5KLane {
  __device__ float operator()(const uint8_t* b, const float* x, int lane) const {
    return q5k_lane_dot_f32(b, x, lane);
  }
};
struct Q6KLane {
  __device__ float operator()(const uint8_t* b, const float* x, int lane) const {
    return q6k_lane_dot_f32(b, x, lane);
  }
};

__device__ inline void q8_0_coop_row(const uint8_t* weights, const float* x, float* out,
                                     int64_t row, int cols) {
  const int blocks = cols / kQ8GroupSize;
  const uint8_t* w = weights + row * blocks * kQ8_0BlockBytes;
  const float sum = wave_reduce_sum(q8_0_row_part_f32(w, x, blocks, lane_id(), kWaveSize));
  if (lane_id() == 0) out[row] = sum;
}

}  // namespace

__global__ void kernel_f32_matvec(const float* weights, const float* x, float* out, int rows,
                                  int cols) {
  dense_single<F32Weights>(weights, x, out, rows, cols);
}
__global__ void kernel_f16_matvec(const uint16_t* weights, const float* x, float* out, int rows,
                                  int cols) {
  dense_single<F16Weights>(weights, x, out, rows, cols);
}
__global__ void kernel_bf16_matvec(const uint16_t* weights, const float* x, float* out, int rows,
                                   int cols) {
  dense_single<BF16Weights>(weights, x, out, rows, cols);
}
__global__ void kernel_f32_matvec_coop(const float* weights, const float* x, float* out, int rows,
                                       int cols) {
  dense_coop<F32Weights>(weights, x, out, rows, cols);
}
__global__ void kernel_f16_matvec_coop(const uint16_t* weights, const float* x, float* out,
                                       int rows, int cols) {
  dense_coop<F16Weights>(weights, x, out, rows, cols);
}
__global__ void kernel_bf16_matvec_coop(const uint16_t* weights, const float* x, float* out,
                                        int rows, int cols) {
  dense_coop<BF16Weights>(weights, x, out, rows, cols);
}

__global__ void kernel_f16_matvec_pair_coop(const uint16_t* weights_a, const uint16_t* weights_b,
                                            const float* x, float* out_a, float* out_b, int rows,
                                            int cols) {
  HIP_DYNAMIC_SHARED(float, shared_x)
  stage_input(shared_x, x, cols);
  const int row = coop_row();
  if (row >= rows) return;
  const float a = dense_wave_dot<F16Weights>(weights_a, shared_x, row, cols);
  const float b = dense_wave_dot<F16Weights>(weights_b, shared_x, row, cols);
  if (lane_id() == 0) {
    out_a[row] = a;
    out_b[row] = b;
  }
}

__global__ void kernel_q4k_matvec_single(const uint8_t* weights, const float* x, float* out,
                                         int rows, int cols) {
  kquant_single<kQ4KBlockBytes>(weights, x, out, rows, cols, Q4KLane{});
}
__global__ void kernel_q5k_matvec_single(const uint8_t* weights, const float* x, float* out,
                                         int rows, int cols) {
  kquant_single<kQ5KBlockBytes>(weights, x, out, rows, cols, Q5KLane{});
}
__global__ void kernel_q6k_matvec_single(const uint8_t* weights, const float* x, float* out,
                                         int rows, int cols) {
  kquant_single<kQ6KBlockBytes>(weights, x, out, rows, cols, Q6KLane{});
}
__global__ void kernel_q4k_matvec_coop(const uint8_t* weights, const float* x, float* out, int rows,
                                       int cols) {
  kquant_coop<kQ4KBlockBytes>(weights, x, out, rows, cols, Q4KLane{});
}
__global__ void kernel_q5k_matvec_coop(const uint8_t* weights, const float* x, float* out, int rows,
                                       int cols) {
  kquant_coop<kQ5KBlockBytes>(weights, x, out, rows, cols, Q5KLane{});
}
__global__ void kernel_q6k_matvec_coop(const uint8_t* weights, const float* x, float* out, int rows,
                                       int cols) {
  kquant_coop<kQ6KBlockBytes>(weights, x, out, rows, cols, Q6KLane{});
}

__global__ void kernel_q8_0_matvec_coop(const uint8_t* weights, const float* x, float* out,
                                        int rows, int cols) {
  const int row = coop_row();
  if (row < rows) q8_0_coop_row(weights, x, out, row, cols);
}

// Global row R of the stacked groups is row R of one tall matrix whose input advances by cols
// per group; the row work is the cooperative form's, so results are bit-identical to it.
__global__ void kernel_q8_0_grouped_matvec_coop(const uint8_t* weights, const float* x, float* out,
                                                int groups, int rows, int cols) {
  const int64_t row = static_cast<int64_t>(blockIdx.x) * kRowsPerBlock + threadIdx.y;
  if (row >= static_cast<int64_t>(groups) * rows) return;
  const int64_t group = row / rows;
  q8_0_coop_row(weights, x + group * cols, out, row, cols);
}

namespace {
uint32_t single_blocks(int rows) { return blocks_for(rows, 256); }
uint32_t coop_blocks(int64_t rows) { return blocks_for(rows, kRowsPerBlock); }
size_t staged_bytes(int cols) { return static_cast<size_t>(static_cast<int64_t>(cols) * 4); }
}  // namespace

#define PARVELIN_SINGLE_LAUNCHER(name, W)                                                          \
  KernelResult launch_kernel_##name(hipStream_t stream, const W* weights, const float* x,          \
                                    float* out, int32_t rows, int32_t cols) {                      \
    hipLaunchKernelGGL(kernel_##name, dim3(single_blocks(rows)), dim3(256), 0, stream, weights, x, \
                       out, rows, cols);                                                           \
    return check_launch("kernel_" #name);                                                          \
  }

PARVELIN_SINGLE_LAUNCHER(f32_matvec, float)
PARVELIN_SINGLE_LAUNCHER(f16_matvec, uint16_t)
PARVELIN_SINGLE_LAUNCHER(bf16_matvec, uint16_t)
PARVELIN_SINGLE_LAUNCHER(q4k_matvec_single, uint8_t)
PARVELIN_SINGLE_LAUNCHER(q5k_matvec_single, uint8_t)
PARVELIN_SINGLE_LAUNCHER(q6k_matvec_single, uint8_t)
#undef PARVELIN_SINGLE_LAUNCHER

#define PARVELIN_COOP_LAUNCHER(name, W, shared)                                                \
  KernelResult launch_kernel_##name(hipStream_t stream, const W* weights, const float* x,      \
                                    float* out, int32_t rows, int32_t cols) {                  \
    hipLaunchKernelGGL(kernel_##name, dim3(coop_blocks(rows)), dim3(kWaveSize, kRowsPerBlock), \
                       shared, stream, weights, x, out, rows, cols);                           \
    return check_launch("kernel_" #name);                                                      \
  }

PARVELIN_COOP_LAUNCHER(f32_matvec_coop, float, staged_bytes(cols))
PARVELIN_COOP_LAUNCHER(f16_matvec_coop, uint16_t, staged_bytes(cols))
PARVELIN_COOP_LAUNCHER(bf16_matvec_coop, uint16_t, staged_bytes(cols))
PARVELIN_COOP_LAUNCHER(q4k_matvec_coop, uint8_t, 0)
PARVELIN_COOP_LAUNCHER(q5k_matvec_coop, uint8_t, 0)
PARVELIN_COOP_LAUNCHER(q6k_matvec_coop, uint8_t, 0)
PARVELIN_COOP_LAUNCHER(q8_0_matvec_coop, uint8_t, 0)
#undef PARVELIN_COOP_LAUNCHER

KernelResult launch_kernel_f16_matvec_pair_coop(hipStream_t stream, const uint16_t* weights_a,
                                                const uint16_t* weights_b, const float* x,
                                                float* out_a, float* out_b, int32_t rows,
                                                int32_t cols) {
  hipLaunchKernelGGL(kernel_f16_matvec_pair_coop, dim3(coop_blocks(rows)),
                     dim3(kWaveSize, kRowsPerBlock), staged_bytes(cols), stream, weights_a,
                     weights_b, x, out_a, out_b, rows, cols);
  return check_launch("kernel_f16_matvec_pair_coop");
}

KernelResult launch_kernel_q8_0_grouped_matvec_coop(hipStream_t stream, const uint8_t* weights,
                                                    const float* x, float* out, int32_t groups,
                                                    int32_t rows, int32_t cols) {
  const int64_t total_rows = static_cast<int64_t>(groups) * rows;
  hipLaunchKernelGGL(kernel_q8_0_grouped_matvec_coop, dim3(coop_blocks(total_rows)),
                     dim3(kWaveSize, kRowsPerBlock), 0, stream, weights, x, out, groups, rows,
                     cols);
  return check_launch("kernel_q8_0_grouped_matvec_coop");
}

PARVELIN_REGISTER_KERNEL(kernel_f32_matvec);
PARVELIN_REGISTER_KERNEL(kernel_f16_matvec);
PARVELIN_REGISTER_KERNEL(kernel_bf16_matvec);
PARVELIN_REGISTER_KERNEL(kernel_f32_matvec_coop);
PARVELIN_REGISTER_KERNEL(kernel_f16_matvec_coop);
PARVELIN_REGISTER_KERNEL(kernel_bf16_matvec_coop);
PARVELIN_REGISTER_KERNEL(kernel_f16_matvec_pair_coop);
PARVELIN_REGISTER_KERNEL(kernel_q4k_matvec_single);
PARVELIN_REGISTER_KERNEL(kernel_q5k_matvec_single);
PARVELIN_REGISTER_KERNEL(kernel_q6k_matvec_single);
PARVELIN_REGISTER_KERNEL(kernel_q4k_matvec_coop);
PARVELIN_REGISTER_KERNEL(kernel_q5k_matvec_coop);
PARVELIN_REGISTER_KERNEL(kernel_q6k_matvec_coop);
PARVELIN_REGISTER_KERNEL(kernel_q8_0_matvec_coop);
PARVELIN_REGISTER_KERNEL(kernel_q8_0_grouped_matvec_coop);

}  // namespace parvelin::kernels
