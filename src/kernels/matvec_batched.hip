// Batched matrix-vector products for prefill: a block covers eight rows for eight tokens, one
// wave per row, so each weight is read once and applied to up to eight token vectors.
#include "gpu/device_math.h"
#include "gpu/hip.h"
#include "gpu/kernel_registry.h"
#include "kernels/launch_check.h"
#include "kernels/matvec.h"
#include "kernels/quant_dot.h"

namespace parvelin::kernels {

namespace {

constexpr int kTile = 8;  // rows and tokens a block

struct BatchTile {
  int row;
  int first_token;
  int tokens;  // tokens of this block (the last token block may be short)
};

__device__ inline BatchTile batch_tile(int token_count) {
  BatchTile t;
  t.row = static_cast<int>(blockIdx.x) * kTile + static_cast<int>(threadIdx.y);
  t.first_token = static_cast<int>(blockIdx.y) * kTile;
  const int left = token_count - t.first_token;
  t.tokens = left < kTile ? left : kTile;
  return t;
}

// Reduces the per-token sums of a wave and lets lane 0 store them.
__device__ inline void store_batch(float* out, const float* acc, const BatchTile& t, int rows) {
  for (int k = 0; k < t.tokens; ++k) {
    const float sum = wave_reduce_sum(acc[k]);
    if (lane_id() == 0) out[static_cast<int64_t>(t.first_token + k) * rows + t.row] = sum;
  }
}

}  // namespace

__global__ void kernel_f32_matvec_batch(const float* weights, const float* x, float* out, int rows,
                                        int cols, int token_count) {
  const BatchTile t = batch_tile(token_count);
  if (t.row >= rows) return;
  const float* w = weights + static_cast<int64_t>(t.row) * cols;
  const float* xt = x + static_cast<int64_t>(t.first_token) * cols;
  float acc[kTile] = {};
  for (int c = lane_id() * 4; c < cols; c += 4 * kWaveSize) {
    const float w0 = w[c], w1 = w[c + 1], w2 = w[c + 2], w3 = w[c + 3];
    for (int k = 0; k < t.tokens; ++k) {
      const float* v = xt + static_cast<int64_t>(k) * cols + c;
      acc[k] += w0 * v[0] + w1 * v[1] + w2 * v[2] + w3 * v[3];
    }
  }
  store_batch(out, acc, t, rows);
}

__global__ void kernel_f16_matvec_batch(const uint16_t* weights, const float* x, float* out,
                                        int rows, int cols, int token_count) {
  const BatchTile t = batch_tile(token_count);
  if (t.row >= rows) return;
  const uint16_t* w = weights + static_cast<int64_t>(t.row) * cols;
  const float* xt = x + static_cast<int64_t>(t.first_token) * cols;
  float acc[kTile] = {};
  for (int c = lane_id(); c < cols; c += kWaveSize) {
    const float wc = half_bits_to_float(w[c]);
    for (int k = 0; k < t.tokens; ++k) acc[k] += wc * xt[static_cast<int64_t>(k) * cols + c];
  }
  store_batch(out, acc, t, rows);
}

__global__ void kernel_q8_matvec_batch(const uint8_t* weights, const int8_t* xq, const float* xs,
                                       float* out, int rows, int cols, int token_count) {
  const BatchTile t = batch_tile(token_count);
  if (t.row >= rows) return;
  const int blocks = cols / kQ8GroupSize;
  const uint8_t* w = weights + static_cast<int64_t>(t.row) * blocks * kQ8_0BlockBytes;
  const int lane = lane_id();
  const int offset = (lane % 8) * 4;
  float acc[kTile] = {};
  for (int b = lane / 8; b < blocks; b += kWaveSize / 8) {
    const uint8_t* block = w + static_cast<int64_t>(b) * kQ8_0BlockBytes;
    const uint8_t* wq = block + q8_0::kQs + offset;
    const int packed =
        static_cast<int>(load_u16(wq) | (static_cast<uint32_t>(load_u16(wq + 2)) << 16));
    const float d = load_half(block + q8_0::kD);
    for (int k = 0; k < t.tokens; ++k) {
      const int64_t token = t.first_token + k;
      const int xv =
          load_i32(reinterpret_cast<const uint8_t*>(xq) + token * cols + b * kQ8GroupSize + offset);
      acc[k] += d * xs[token * blocks + b] * static_cast<float>(dot4_i8(packed, xv, 0));
    }
  }
  store_batch(out, acc, t, rows);
}

namespace {
dim3 batch_grid(int rows, int tokens) {
  return dim3(blocks_for(rows, kTile), blocks_for(tokens, kTile));
}
}  // namespace

KernelResult launch_kernel_f32_matvec_batch(hipStream_t stream, const float* weights,
                                            const float* x, float* out, int32_t rows, int32_t cols,
                                            int32_t token_count) {
  hipLaunchKernelGGL(kernel_f32_matvec_batch, batch_grid(rows, token_count), dim3(kWaveSize, kTile),
                     0, stream, weights, x, out, rows, cols, token_count);
  return check_launch("kernel_f32_matvec_batch");
}

KernelResult launch_kernel_f16_matvec_batch(hipStream_t stream, const uint16_t* weights,
                                            const float* x, float* out, int32_t rows, int32_t cols,
                                            int32_t token_count) {
  hipLaunchKernelGGL(kernel_f16_matvec_batch, batch_grid(rows, token_count), dim3(kWaveSize, kTile),
                     0, stream, weights, x, out, rows, cols, token_count);
  return check_launch("kernel_f16_matvec_batch");
}

KernelResult launch_kernel_q8_matvec_batch(hipStream_t stream, const uint8_t* weights,
                                           const int8_t* input_quants, const float* input_scales,
                                           float* out, int32_t rows, int32_t cols,
                                           int32_t token_count) {
  hipLaunchKernelGGL(kernel_q8_matvec_batch, batch_grid(rows, token_count), dim3(kWaveSize, kTile),
                     0, stream, weights, input_quants, input_scales, out, rows, cols, token_count);
  return check_launch("kernel_q8_matvec_batch");
}

PARVELIN_REGISTER_KERNEL(kernel_f32_matvec_batch);
PARVELIN_REGISTER_KERNEL(kernel_f16_matvec_batch);
PARVELIN_REGISTER_KERNEL(kernel_q8_matvec_batch);

}  // namespace parvelin::kernels
