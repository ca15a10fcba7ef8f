// Normalisation, gating and quantisation kernels, and the plain row moves of the prefill. Q8
// output is written by whole waves: with blocks a multiple of 32 threads striding over the
// values, the 32 lanes of a wave hold the 32 values of one quantisation group.
#include "backends/qwen35moe/gpu/q35_device.h"
#include "backends/qwen35moe/gpu/q35_kernels.h"
#include "backends/qwen35moe/gpu/q35_launch.h"
#include "gpu/kernel_registry.h"

namespace parvelin::qwen35moe {

namespace {

constexpr int kWavesPer256 = 256 / kWave;

// RMSNorm(row) x weight into normed and Q8; dim a multiple of 32.
__device__ __forceinline__ void norm_quantize_row(const float* row, const float* weight,
                                                  float* normed, int8_t* q8, float* scales, int dim,
                                                  float eps, float* partial) {
  float squares = 0.0f;
  for (int i = threadIdx.x; i < dim; i += blockDim.x) squares += row[i] * row[i];
  const float total = block_sum(squares, partial);
  const float inverse = 1.0f / sqrtf(total / static_cast<float>(dim) + eps);
  for (int base = 0; base < dim; base += blockDim.x) {
    const int i = base + static_cast<int>(threadIdx.x);
    if (i - wave_lane() >= dim) continue;  // whole waves leave together
    const float value = row[i] * inverse * weight[i];
    normed[i] = value;
    quantize_q8_wave(value, q8, scales, i - wave_lane());
  }
}

}  // namespace

__global__ void q35_kernel_rms_norm_quantize_q8(const float* x, const float* weight, float* normed,
                                                int8_t* q8, float* scales, int dim, float eps) {
  __shared__ float partial[kWavesPer256];
  norm_quantize_row(x, weight, normed, q8, scales, dim, eps, partial);
}

__global__ void q35_kernel_residual_rms_norm(float* residual, const float* add, const float* weight,
                                             float* normed, int8_t* q8, float* scales, int dim,
                                             float eps) {
  __shared__ float partial[kWavesPer256];
  for (int i = threadIdx.x; i < dim; i += blockDim.x) residual[i] += add[i];
  __syncthreads();
  norm_quantize_row(residual, weight, normed, q8, scales, dim, eps, partial);
}

__global__ void q35_kernel_residual3_rms_norm(float* residual, const float* a, const float* b,
                                              const float* weight, float* normed, int8_t* q8,
                                              float* scales, int dim, float eps) {
  __shared__ float partial[kWavesPer256];
  for (int i = threadIdx.x; i < dim; i += blockDim.x) residual[i] += a[i] + b[i];
  __syncthreads();
  norm_quantize_row(residual, weight, normed, q8, scales, dim, eps, partial);
}

__global__ void q35_kernel_rms_norm_quant_q8_batch(const float* x, const float* weight,
                                                   float* normed, int8_t* q8, float* scales,
                                                   int dim, int n, float eps) {
  __shared__ float partial[kWavesPer256];
  const int t = blockIdx.x;
  if (t >= n) return;
  const int64_t at = static_cast<int64_t>(t) * dim;
  norm_quantize_row(x + at, weight, normed + at, q8 + at, scales + at / kQ8Group, dim, eps,
                    partial);
}

__global__ void q35_kernel_sigmoid_gate_quantize_q8(const float* x, const float* gate, int8_t* q8,
                                                    float* scales, int count) {
  const int groups_per_block = blockDim.x / kWave;
  for (int group = blockIdx.x * groups_per_block + threadIdx.x / kWave; group * kQ8Group < count;
       group += gridDim.x * groups_per_block) {
    const int64_t i = static_cast<int64_t>(group) * kQ8Group + wave_lane();
    quantize_q8_wave(x[i] * sigmoid(gate[i]), q8, scales, i - wave_lane());
  }
}

__global__ void q35_kernel_rms_silu_quantize_q8(const float* x, const float* weight, const float* z,
                                                int8_t* q8, float* scales, int heads, int dim,
                                                float eps) {
  __shared__ float partial[kWavesPer256];
  const int h = blockIdx.x;
  if (h >= heads) return;
  const int64_t at = static_cast<int64_t>(h) * dim;
  const int i = threadIdx.x;
  const float value = i < dim ? x[at + i] : 0.0f;
  const float total = block_sum(value * value, partial);
  if (i - wave_lane() >= dim) return;
  const float inverse = 1.0f / sqrtf(total / static_cast<float>(dim) + eps);
  const float out = value * inverse * weight[i] * silu(z[at + i]);
  quantize_q8_wave(out, q8, scales, at + i - wave_lane());
}

__global__ void q35_kernel_shared_scale(float* x, const float* normed, const uint16_t* gate,
                                        int dim, int n) {
  __shared__ float partial[kWavesPer256];
  const int t = blockIdx.x;
  if (t >= n) return;
  const int64_t at = static_cast<int64_t>(t) * dim;
  float dot = 0.0f;
  for (int i = threadIdx.x; i < dim; i += blockDim.x) {
    dot += half_bits_to_float(gate[i]) * normed[at + i];
  }
  const float factor = sigmoid(block_sum(dot, partial));
  for (int i = threadIdx.x; i < dim; i += blockDim.x) x[at + i] *= factor;
}

__global__ void q35_kernel_embed_batch(float* out, const uint16_t* table, const int32_t* ids,
                                       int dim, int n) {
  const int t = blockIdx.y;
  if (t >= n) return;
  const uint16_t* row = table + static_cast<int64_t>(ids[t]) * dim;
  float* dst = out + static_cast<int64_t>(t) * dim;
  for (int i = blockIdx.x * blockDim.x + threadIdx.x; i < dim; i += gridDim.x * blockDim.x) {
    dst[i] = half_bits_to_float(row[i]);
  }
}

__global__ void q35_kernel_deinterleave_q_gate(const float* query_and_gate, float* q, float* gate,
                                               int n) {
  constexpr int kHeadDim = 256;
  const int h = blockIdx.x;
  const int t = blockIdx.y;
  if (t >= n) return;
  const int64_t from = static_cast<int64_t>(t) * 16 * 2 * kHeadDim + h * 2 * kHeadDim;
  const int64_t to = static_cast<int64_t>(t) * 16 * kHeadDim + h * kHeadDim;
  for (int d = threadIdx.x; d < kHeadDim; d += blockDim.x) {
    q[to + d] = query_and_gate[from + d];
    gate[to + d] = query_and_gate[from + kHeadDim + d];
  }
}

__global__ void q35_kernel_kv_write_batch_f16(uint16_t* cache, const float* source, int position,
                                              int n, int capacity, int width) {
  const int t = blockIdx.x / 2;
  const int half = blockIdx.x % 2;
  if (t >= n || position + t >= capacity) return;
  uint16_t* row = cache + static_cast<int64_t>(position + t) * width;
  const float* src = source + static_cast<int64_t>(t) * width;
  for (int i = half * blockDim.x + threadIdx.x; i < width; i += 2 * blockDim.x) {
    row[i] = float_to_half_bits(src[i]);
  }
}

__global__ void q35_kernel_moe_residual_pairs(float* residual, const float* pair_outputs,
                                              const float* shared_output, int dim, int per_token,
                                              int n) {
  constexpr int kBlocksPerToken = 8;
  const int t = blockIdx.x / kBlocksPerToken;
  if (t >= n) return;
  const int64_t at = static_cast<int64_t>(t) * dim;
  for (int i = (blockIdx.x % kBlocksPerToken) * blockDim.x + threadIdx.x; i < dim;
       i += kBlocksPerToken * blockDim.x) {
    float sum = shared_output[at + i];
    for (int k = 0; k < per_token; ++k) {
      sum += pair_outputs[(static_cast<int64_t>(t) * per_token + k) * dim + i];
    }
    residual[at + i] += sum;
  }
}

hipError_t launch_q35_kernel_rms_norm_quantize_q8(dim3 grid, dim3 block, hipStream_t stream,
                                                  const float* x, const float* weight,
                                                  float* normed, int8_t* q8, float* scales, int dim,
                                                  float eps) {
  Q35_LAUNCH(q35_kernel_rms_norm_quantize_q8, x, weight, normed, q8, scales, dim, eps);
}

hipError_t launch_q35_kernel_residual_rms_norm(dim3 grid, dim3 block, hipStream_t stream,
                                               float* residual, const float* add,
                                               const float* weight, float* normed, int8_t* q8,
                                               float* scales, int dim, float eps) {
  Q35_LAUNCH(q35_kernel_residual_rms_norm, residual, add, weight, normed, q8, scales, dim, eps);
}

hipError_t launch_q35_kernel_residual3_rms_norm(dim3 grid, dim3 block, hipStream_t stream,
                                                float* residual, const float* a, const float* b,
                                                const float* weight, float* normed, int8_t* q8,
                                                float* scales, int dim, float eps) {
  Q35_LAUNCH(q35_kernel_residual3_rms_norm, residual, a, b, weight, normed, q8, scales, dim, eps);
}

hipError_t launch_q35_kernel_rms_norm_quant_q8_batch(dim3 grid, dim3 block, hipStream_t stream,
                                                     const float* x, const float* weight,
                                                     float* normed, int8_t* q8, float* scales,
                                                     int dim, int n, float eps) {
  Q35_LAUNCH(q35_kernel_rms_norm_quant_q8_batch, x, weight, normed, q8, scales, dim, n, eps);
}

hipError_t launch_q35_kernel_sigmoid_gate_quantize_q8(dim3 grid, dim3 block, hipStream_t stream,
                                                      const float* x, const float* gate, int8_t* q8,
                                                      float* scales, int count) {
  Q35_LAUNCH(q35_kernel_sigmoid_gate_quantize_q8, x, gate, q8, scales, count);
}

hipError_t launch_q35_kernel_rms_silu_quantize_q8(dim3 grid, dim3 block, hipStream_t stream,
                                                  const float* x, const float* weight,
                                                  const float* z, int8_t* q8, float* scales,
                                                  int heads, int dim, float eps) {
  Q35_LAUNCH(q35_kernel_rms_silu_quantize_q8, x, weight, z, q8, scales, heads, dim, eps);
}

hipError_t launch_q35_kernel_shared_scale(dim3 grid, dim3 block, hipStream_t stream, float* x,
                                          const float* normed, const uint16_t* gate, int dim,
                                          int n) {
  Q35_LAUNCH(q35_kernel_shared_scale, x, normed, gate, dim, n);
}

hipError_t launch_q35_kernel_embed_batch(dim3 grid, dim3 block, hipStream_t stream, float* out,
                                         const uint16_t* table, const int32_t* ids, int dim,
                                         int n) {
  Q35_LAUNCH(q35_kernel_embed_batch, out, table, ids, dim, n);
}

hipError_t launch_q35_kernel_deinterleave_q_gate(dim3 grid, dim3 block, hipStream_t stream,
                                                 const float* query_and_gate, float* q, float* gate,
                                                 int n) {
  Q35_LAUNCH(q35_kernel_deinterleave_q_gate, query_and_gate, q, gate, n);
}

hipError_t launch_q35_kernel_kv_write_batch_f16(dim3 grid, dim3 block, hipStream_t stream,
                                                uint16_t* cache, const float* source, int position,
                                                int n, int capacity, int width) {
  Q35_LAUNCH(q35_kernel_kv_write_batch_f16, cache, source, position, n, capacity, width);
}

hipError_t launch_q35_kernel_moe_residual_pairs(dim3 grid, dim3 block, hipStream_t stream,
                                                float* residual, const float* pair_outputs,
                                                const float* shared_output, int dim, int per_token,
                                                int n) {
  Q35_LAUNCH(q35_kernel_moe_residual_pairs, residual, pair_outputs, shared_output, dim, per_token,
             n);
}

PARVELIN_REGISTER_KERNEL(q35_kernel_rms_norm_quantize_q8);
PARVELIN_REGISTER_KERNEL(q35_kernel_residual_rms_norm);
PARVELIN_REGISTER_KERNEL(q35_kernel_residual3_rms_norm);
PARVELIN_REGISTER_KERNEL(q35_kernel_rms_norm_quant_q8_batch);
PARVELIN_REGISTER_KERNEL(q35_kernel_sigmoid_gate_quantize_q8);
PARVELIN_REGISTER_KERNEL(q35_kernel_rms_silu_quantize_q8);
PARVELIN_REGISTER_KERNEL(q35_kernel_shared_scale);
PARVELIN_REGISTER_KERNEL(q35_kernel_embed_batch);
PARVELIN_REGISTER_KERNEL(q35_kernel_deinterleave_q_gate);
PARVELIN_REGISTER_KERNEL(q35_kernel_kv_write_batch_f16);
PARVELIN_REGISTER_KERNEL(q35_kernel_moe_residual_pairs);

}  // namespace parvelin::qwen35moe
