// Matrix-vector products on a quantised input (Q8 activation layout or Q8_K rows): int8 dot
// products four at a time. One wave per row, or a row split over two or four waves whose sums
// meet in static shared memory.
#include "gpu/device_math.h"
#include "gpu/hip.h"
#include "gpu/kernel_registry.h"
#include "kernels/launch_check.h"
#include "kernels/matvec.h"
#include "kernels/quant_dot.h"

namespace parvelin::kernels {

namespace {

constexpr int kRowsPerBlock = 8;

__device__ inline int wave_row() {
  return static_cast<int>(blockIdx.x) * kRowsPerBlock + static_cast<int>(threadIdx.y);
}

__device__ inline const uint8_t* q8_0_row(const uint8_t* weights, int64_t row, int cols) {
  return weights + row * (cols / kQ8GroupSize) * kQ8_0BlockBytes;
}

template <int kWaves>
__device__ float q8_0_multi_wave_row(const uint8_t* weights, const int8_t* xq, const float* xs,
                                     int rows, int cols, float* partials) {
  const int row = static_cast<int>(blockIdx.x * blockDim.y + threadIdx.y);
  float part = 0;
  if (row < rows) {
    part = q8_0_row_part_q8(q8_0_row(weights, row, cols), xq, xs, cols / kQ8GroupSize,
                            static_cast<int>(threadIdx.x), kWaves * kWaveSize);
  }
  return multi_wave_sum<kWaves>(part, partials);
}

__device__ inline float silu(float v) { return v / (1.0f + expf(-v)); }
__device__ inline float softplus(float v) { return v > 20.0f ? v : log1pf(expf(v)); }

}  // namespace

__global__ void kernel_q8_0_matvec_dp4a(const uint8_t* weights, const int8_t* xq, const float* xs,
                                        float* out, int rows, int cols) {
  const int row = wave_row();
  if (row >= rows) return;
  const float sum = wave_reduce_sum(q8_0_row_part_q8(q8_0_row(weights, row, cols), xq, xs,
                                                     cols / kQ8GroupSize, lane_id(), kWaveSize));
  if (lane_id() == 0) out[row] = sum;
}

__global__ void kernel_q8_0_matvec_dp4a_mw_4(const uint8_t* weights, const int8_t* xq,
                                             const float* xs, float* out, int rows, int cols) {
  __shared__ float partials[32];  // one per wave: two rows of four waves (128 bytes)
  const float sum = q8_0_multi_wave_row<4>(weights, xq, xs, rows, cols, partials);
  const int row = static_cast<int>(blockIdx.x * blockDim.y + threadIdx.y);
  if (row < rows && threadIdx.x == 0) out[row] = sum;
}

__global__ void kernel_q8_0_matvec_dp4a_mw_2(const uint8_t* weights, const int8_t* xq,
                                             const float* xs, float* out, int rows, int cols) {
  __shared__ float partials[32];  // four rows of two waves, within 128 bytes
  const float sum = q8_0_multi_wave_row<2>(weights, xq, xs, rows, cols, partials);
  const int row = static_cast<int>(blockIdx.x * blockDim.y + threadIdx.y);
  if (row < rows && threadIdx.x == 0) out[row] = sum;
}

// Two products on one input: out_a = A x and out_b = B x, two waves per row.
__global__ void kernel_q8_0_matvec_pair_dp4a_mw_2(const uint8_t* weights_a,
                                                  const uint8_t* weights_b, const int8_t* xq,
                                                  const float* xs, float* out_a, float* out_b,
                                                  int rows, int cols) {
  __shared__ float partials[16];  // two products x four rows x two waves (64 bytes)
  const float a = q8_0_multi_wave_row<2>(weights_a, xq, xs, rows, cols, partials);
  const float b = q8_0_multi_wave_row<2>(weights_b, xq, xs, rows, cols, partials + 8);
  const int row = static_cast<int>(blockIdx.x * blockDim.y + threadIdx.y);
  if (row < rows && threadIdx.x == 0) {
    out_a[row] = a;
    out_b[row] = b;
  }
}

// A product followed by a causal four-tap convolution over time and SiLU: conv_state holds the
// row's three previous products (oldest first) and is shifted by one; conv_weights holds four
// taps a row, the last one applied to the new product.
__global__ void kernel_q8_0_matvec_dp4a_mw_2_conv4_silu(const uint8_t* weights, const int8_t* xq,
                                                        const float* xs, float* conv_state,
                                                        const float* conv_weights, float* out,
                                                        int rows, int cols) {
  __shared__ float partials[8];  // four rows of two waves (32 bytes)
  const float y = q8_0_multi_wave_row<2>(weights, xq, xs, rows, cols, partials);
  const int row = static_cast<int>(blockIdx.x * blockDim.y + threadIdx.y);
  if (row >= rows || threadIdx.x != 0) return;
  float* state = conv_state + static_cast<int64_t>(row) * 3;
  const float* taps = conv_weights + static_cast<int64_t>(row) * 4;
  const float mixed = taps[0] * state[0] + taps[1] * state[1] + taps[2] * state[2] + taps[3] * y;
  state[0] = state[1];
  state[1] = state[2];
  state[2] = y;
  out[row] = silu(mixed);
}

// The two input projections of a gated-delta layer on one quantised input:
// beta = sigmoid(B x) and g = -exp(a_log) x softplus(A x + dt_bias), per row.
__global__ void kernel_q8_0_dual_matvec_gated_delta(const uint8_t* weights_beta,
                                                    const uint8_t* weights_alpha, const int8_t* xq,
                                                    const float* xs, const float* a_log,
                                                    const float* dt_bias, float* beta, float* g,
                                                    int rows, int cols) {
  const int row = wave_row();
  if (row >= rows) return;
  const int blocks = cols / kQ8GroupSize;
  const float b = wave_reduce_sum(
      q8_0_row_part_q8(q8_0_row(weights_beta, row, cols), xq, xs, blocks, lane_id(), kWaveSize));
  const float a = wave_reduce_sum(
      q8_0_row_part_q8(q8_0_row(weights_alpha, row, cols), xq, xs, blocks, lane_id(), kWaveSize));
  if (lane_id() != 0) return;
  beta[row] = 1.0f / (1.0f + expf(-b));
  g[row] = -expf(a_log[row]) * softplus(a + dt_bias[row]);
}

// Q4_K and Q6_K weights times one Q8_K row (cols / 256 blocks), one wave per row.
__global__ void kernel_q4k_q8k_matvec_dp4a(const uint8_t* weights, const uint8_t* x_q8k, float* out,
                                           int rows, int cols) {
  const int row = wave_row();
  if (row >= rows) return;
  const int blocks = cols / kSuperBlock;
  const uint8_t* w = weights + static_cast<int64_t>(row) * blocks * kQ4KBlockBytes;
  float part = 0;
  for (int b = 0; b < blocks; ++b) {
    const Q4KLaneWeights lane_w =
        load_q4k_lane(w + static_cast<int64_t>(b) * kQ4KBlockBytes, lane_id());
    part += q4k_lane_dot_q8k(lane_w, x_q8k + static_cast<int64_t>(b) * kQ8KBlockBytes, lane_id());
  }
  const float sum = wave_reduce_sum(part);
  if (lane_id() == 0) out[row] = sum;
}

__global__ void kernel_q6k_q8k_matvec_dp4a(const uint8_t* weights, const uint8_t* x_q8k, float* out,
                                           int rows, int cols) {
  const int row = wave_row();
  if (row >= rows) return;
  const int blocks = cols / kSuperBlock;
  const uint8_t* w = weights + static_cast<int64_t>(row) * blocks * kQ6KBlockBytes;
  float part = 0;
  for (int b = 0; b < blocks; ++b) {
    part += q6k_lane_dot_q8k(w + static_cast<int64_t>(b) * kQ6KBlockBytes,
                             x_q8k + static_cast<int64_t>(b) * kQ8KBlockBytes, lane_id());
  }
  const float sum = wave_reduce_sum(part);
  if (lane_id() == 0) out[row] = sum;
}

KernelResult launch_kernel_q8_0_matvec_dp4a(hipStream_t stream, const uint8_t* weights,
                                            const int8_t* input_quants, const float* input_scales,
                                            float* out, int32_t rows, int32_t cols) {
  hipLaunchKernelGGL(kernel_q8_0_matvec_dp4a, dim3(blocks_for(rows, kRowsPerBlock)),
                     dim3(kWaveSize, kRowsPerBlock), 0, stream, weights, input_quants, input_scales,
                     out, rows, cols);
  return check_launch("kernel_q8_0_matvec_dp4a");
}

KernelResult launch_kernel_q8_0_matvec_dp4a_mw_4(hipStream_t stream, const uint8_t* weights,
                                                 const int8_t* input_quants,
                                                 const float* input_scales, float* out,
                                                 int32_t rows, int32_t cols) {
  hipLaunchKernelGGL(kernel_q8_0_matvec_dp4a_mw_4, dim3(blocks_for(rows, 2)),
                     dim3(4 * kWaveSize, 2), 0, stream, weights, input_quants, input_scales, out,
                     rows, cols);
  return check_launch("kernel_q8_0_matvec_dp4a_mw_4");
}

KernelResult launch_kernel_q8_0_matvec_dp4a_mw_2(hipStream_t stream, const uint8_t* weights,
                                                 const int8_t* input_quants,
                                                 const float* input_scales, float* out,
                                                 int32_t rows, int32_t cols) {
  hipLaunchKernelGGL(kernel_q8_0_matvec_dp4a_mw_2, dim3(blocks_for(rows, 4)),
                     dim3(2 * kWaveSize, 4), 0, stream, weights, input_quants, input_scales, out,
                     rows, cols);
  return check_launch("kernel_q8_0_matvec_dp4a_mw_2");
}

KernelResult launch_kernel_q8_0_matvec_pair_dp4a_mw_2(hipStream_t stream, const uint8_t* weights_a,
                                                      const uint8_t* weights_b,
                                                      const int8_t* input_quants,
                                                      const float* input_scales, float* out_a,
                                                      float* out_b, int32_t rows, int32_t cols) {
  hipLaunchKernelGGL(kernel_q8_0_matvec_pair_dp4a_mw_2, dim3(blocks_for(rows, 4)),
                     dim3(2 * kWaveSize, 4), 0, stream, weights_a, weights_b, input_quants,
                     input_scales, out_a, out_b, rows, cols);
  return check_launch("kernel_q8_0_matvec_pair_dp4a_mw_2");
}

KernelResult launch_kernel_q8_0_matvec_dp4a_mw_2_conv4_silu(
    hipStream_t stream, const uint8_t* weights, const int8_t* input_quants,
    const float* input_scales, float* conv_state, const float* conv_weights, float* out,
    int32_t rows, int32_t cols) {
  hipLaunchKernelGGL(kernel_q8_0_matvec_dp4a_mw_2_conv4_silu, dim3(blocks_for(rows, 4)),
                     dim3(2 * kWaveSize, 4), 0, stream, weights, input_quants, input_scales,
                     conv_state, conv_weights, out, rows, cols);
  return check_launch("kernel_q8_0_matvec_dp4a_mw_2_conv4_silu");
}

KernelResult launch_kernel_q8_0_dual_matvec_gated_delta(
    hipStream_t stream, const uint8_t* weights_beta, const uint8_t* weights_alpha,
    const int8_t* input_quants, const float* input_scales, const float* a_log, const float* dt_bias,
    float* beta, float* g, int32_t rows, int32_t cols) {
  hipLaunchKernelGGL(kernel_q8_0_dual_matvec_gated_delta, dim3(blocks_for(rows, kRowsPerBlock)),
                     dim3(kWaveSize, kRowsPerBlock), 0, stream, weights_beta, weights_alpha,
                     input_quants, input_scales, a_log, dt_bias, beta, g, rows, cols);
  return check_launch("kernel_q8_0_dual_matvec_gated_delta");
}

KernelResult launch_kernel_q4k_q8k_matvec_dp4a(hipStream_t stream, const uint8_t* weights,
                                               const uint8_t* x_q8k, float* out, int32_t rows,
                                               int32_t cols) {
  hipLaunchKernelGGL(kernel_q4k_q8k_matvec_dp4a, dim3(blocks_for(rows, kRowsPerBlock)),
                     dim3(kWaveSize, kRowsPerBlock), 0, stream, weights, x_q8k, out, rows, cols);
  return check_launch("kernel_q4k_q8k_matvec_dp4a");
}

KernelResult launch_kernel_q6k_q8k_matvec_dp4a(hipStream_t stream, const uint8_t* weights,
                                               const uint8_t* x_q8k, float* out, int32_t rows,
                                               int32_t cols) {
  hipLaunchKernelGGL(kernel_q6k_q8k_matvec_dp4a, dim3(blocks_for(rows, kRowsPerBlock)),
                     dim3(kWaveSize, kRowsPerBlock), 0, stream, weights, x_q8k, out, rows, cols);
  return check_launch("kernel_q6k_q8k_matvec_dp4a");
}

PARVELIN_REGISTER_KERNEL(kernel_q8_0_matvec_dp4a);
PARVELIN_REGISTER_KERNEL(kernel_q8_0_matvec_dp4a_mw_4);
PARVELIN_REGISTER_KERNEL(kernel_q8_0_matvec_dp4a_mw_2);
PARVELIN_REGISTER_KERNEL(kernel_q8_0_matvec_pair_dp4a_mw_2);
PARVELIN_REGISTER_KERNEL(kernel_q8_0_matvec_dp4a_mw_2_conv4_silu);
PARVELIN_REGISTER_KERNEL(kernel_q8_0_dual_matvec_gated_delta);
PARVELIN_REGISTER_KERNEL(kernel_q4k_q8k_matvec_dp4a);
PARVELIN_REGISTER_KERNEL(kernel_q6k_q8k_matvec_dp4a);

}  // namespace parvelin::kernels
