// Gated DeltaNet kernels: the causal convolution of a prefill, the decay and write-strength
// parameters, the L2 normalisation of queries and keys, the gated delta rule (one step, or a scan
// over a prefill's tokens) and the gated output norm.
//
// The rule, per value head h with key head h / 2 and state S[key][value]:
//   S = exp(g) S;  S += k (b (v - S^T k))^T;  o = S^T q / sqrt(128).
// One wave owns one state column (128 rows, 4 per lane), so both dot products over the key
// dimension are wave reductions and the state stays in registers across a scan.
#include "backends/qwen35moe/gpu/q35_device.h"
#include "backends/qwen35moe/gpu/q35_kernels.h"
#include "backends/qwen35moe/gpu/q35_launch.h"
#include "gpu/kernel_registry.h"
#include "kernels/conv_state_layout.h"

namespace parvelin::qwen35moe {

namespace {

constexpr int kValueHeads = 32;
constexpr int kKeyHeads = 16;
constexpr int kHeadDim = 128;
constexpr int kRowsPerLane = kHeadDim / kWave;
constexpr int kQkvWidth = 2 * kKeyHeads * kHeadDim + kValueHeads * kHeadDim;  // 8192
constexpr int kKeyOffset = kKeyHeads * kHeadDim;                              // 2048
constexpr int kValueOffset = 2 * kKeyHeads * kHeadDim;                        // 4096
constexpr int kConvWidth = 4;
constexpr float kL2Eps = 1e-6f;
constexpr float kNormEps = 1e-6f;

__device__ __forceinline__ void gated_params(float* g, float* b, const float* alpha,
                                             const float* beta, const float* ssm_a,
                                             const float* dt_bias, int64_t at, int h) {
  g[at] = ssm_a[h] * softplus(alpha[at] + dt_bias[h]);
  b[at] = sigmoid(beta[at]);
}

// Scales x[0..128) to unit L2 norm with the 128 threads of the block.
__device__ __forceinline__ void l2_normalise_head(float* x, float* partial) {
  const int i = threadIdx.x;
  const float value = x[i];
  const float total = block_sum(value * value, partial);
  x[i] = value / sqrtf(total + kL2Eps);
}

// One step of the rule for column `column` of a state held as s[j] = S[lane + 32 j][column].
__device__ __forceinline__ float delta_step(float s[kRowsPerLane], const float* q, const float* k,
                                            float v, float g, float b) {
  const int lane = wave_lane();
  const float decay = expf(g);
  float kv = 0.0f;
  for (int j = 0; j < kRowsPerLane; ++j) {
    s[j] *= decay;
    kv += s[j] * k[lane + kWave * j];
  }
  const float delta = b * (v - wave_reduce_sum(kv));
  float out = 0.0f;
  for (int j = 0; j < kRowsPerLane; ++j) {
    s[j] += k[lane + kWave * j] * delta;
    out += s[j] * q[lane + kWave * j];
  }
  return wave_reduce_sum(out) * (1.0f / sqrtf(static_cast<float>(kHeadDim)));
}

__device__ __forceinline__ float* state_column(float* state, int head, int column) {
  return state + static_cast<int64_t>(head) * kHeadDim * kHeadDim + column;
}

}  // namespace

__global__ void q35_kernel_deltanet_params_decode(float* g, float* b, const float* alpha,
                                                  const float* beta, const float* ssm_a,
                                                  const float* dt_bias) {
  for (int h = threadIdx.x; h < kValueHeads; h += blockDim.x) {
    gated_params(g, b, alpha, beta, ssm_a, dt_bias, h, h);
  }
}

__global__ void q35_kernel_deltanet_params_prefill(float* g, float* b, const float* alpha,
                                                   const float* beta, const float* ssm_a,
                                                   const float* dt_bias, int n) {
  const int64_t i = static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
  if (i >= static_cast<int64_t>(n) * kValueHeads) return;
  gated_params(g, b, alpha, beta, ssm_a, dt_bias, i, static_cast<int>(i % kValueHeads));
}

__global__ void q35_kernel_deltanet_l2_norm(float* q, float* k) {
  __shared__ float partial[kHeadDim / kWave];
  const int64_t at = static_cast<int64_t>(blockIdx.x) * kHeadDim;
  l2_normalise_head(q + at, partial);
  l2_normalise_head(k + at, partial);
}

__global__ void q35_kernel_deltanet_l2_norm_packed(float* packed, int n) {
  __shared__ float partial[kHeadDim / kWave];
  const int t = blockIdx.x / kKeyHeads;
  const int h = blockIdx.x % kKeyHeads;
  if (t >= n) return;
  float* row = packed + static_cast<int64_t>(t) * kQkvWidth + h * kHeadDim;
  l2_normalise_head(row, partial);
  l2_normalise_head(row + kKeyOffset, partial);
}

__global__ void __launch_bounds__(32)
    q35_kernel_deltanet_wave8(float* state, const float* q, const float* k, const float* v,
                              const float* g, const float* b, float* out) {
  constexpr int kColumnsPerBlock = kHeadDim / 32;
  const int h = blockIdx.z;
  const int kh = h / (kValueHeads / kKeyHeads);
  const int lane = wave_lane();
  for (int c = 0; c < kColumnsPerBlock; ++c) {
    const int column = blockIdx.x * kColumnsPerBlock + c;
    float* column_state = state_column(state, h, column);
    float s[kRowsPerLane];
    for (int j = 0; j < kRowsPerLane; ++j) s[j] = column_state[(lane + kWave * j) * kHeadDim];
    const float o =
        delta_step(s, q + kh * kHeadDim, k + kh * kHeadDim, v[h * kHeadDim + column], g[h], b[h]);
    for (int j = 0; j < kRowsPerLane; ++j) column_state[(lane + kWave * j) * kHeadDim] = s[j];
    if (lane == 0) out[h * kHeadDim + column] = o;
  }
}

__global__ void __launch_bounds__(128)
    q35_kernel_deltanet_scan_packed(float* state, const float* packed, const float* g,
                                    const float* b, float* out, int n) {
  const int h = blockIdx.y;
  const int kh = h / (kValueHeads / kKeyHeads);
  const int column = blockIdx.x * blockDim.y + threadIdx.y;
  const int lane = wave_lane();
  float* column_state = state_column(state, h, column);
  float s[kRowsPerLane];
  for (int j = 0; j < kRowsPerLane; ++j) s[j] = column_state[(lane + kWave * j) * kHeadDim];
  for (int t = 0; t < n; ++t) {
    const float* row = packed + static_cast<int64_t>(t) * kQkvWidth;
    const int64_t p = static_cast<int64_t>(t) * kValueHeads + h;
    const float o = delta_step(s, row + kh * kHeadDim, row + kKeyOffset + kh * kHeadDim,
                               row[kValueOffset + h * kHeadDim + column], g[p], b[p]);
    if (lane == 0)
      out[static_cast<int64_t>(t) * kValueHeads * kHeadDim + h * kHeadDim + column] = o;
  }
  for (int j = 0; j < kRowsPerLane; ++j) column_state[(lane + kWave * j) * kHeadDim] = s[j];
}

__global__ void q35_kernel_deltanet_norm_gate_packed(float* x, const float* weight, const float* z,
                                                     int n) {
  __shared__ float partial[kHeadDim / kWave];
  if (static_cast<int>(blockIdx.x) >= n * kValueHeads) return;
  const int64_t at = static_cast<int64_t>(blockIdx.x) * kHeadDim;
  const int i = threadIdx.x;
  const float value = x[at + i];
  const float total = block_sum(value * value, partial);
  const float inverse = 1.0f / sqrtf(total / static_cast<float>(kHeadDim) + kNormEps);
  x[at + i] = value * inverse * weight[i] * silu(z[at + i]);
}

__global__ void q35_kernel_causal_conv_prefill(float* out, const float* in, const float* weight,
                                               float* state, int n) {
  const int channel = blockIdx.x * blockDim.x + threadIdx.x;
  if (channel >= kQkvWidth) return;
  float* saved = state + kernels::conv_state_index(channel, 0, kConvWidth);
  float window[kConvWidth];
  float taps[kConvWidth];
  for (int j = 0; j < kConvWidth; ++j) {
    window[j] = saved[j];
    taps[j] = weight[channel * kConvWidth + j];
  }
  for (int t = 0; t < n; ++t) {
    for (int j = 0; j + 1 < kConvWidth; ++j) window[j] = window[j + 1];
    window[kConvWidth - 1] = in[static_cast<int64_t>(t) * kQkvWidth + channel];
    float sum = 0.0f;
    for (int j = 0; j < kConvWidth; ++j) sum += taps[j] * window[j];
    out[static_cast<int64_t>(t) * kQkvWidth + channel] = silu(sum);
  }
  for (int j = 0; j < kConvWidth; ++j) saved[j] = window[j];
}

hipError_t launch_q35_kernel_deltanet_params_decode(dim3 grid, dim3 block, hipStream_t stream,
                                                    float* g, float* b, const float* alpha,
                                                    const float* beta, const float* ssm_a,
                                                    const float* dt_bias) {
  Q35_LAUNCH(q35_kernel_deltanet_params_decode, g, b, alpha, beta, ssm_a, dt_bias);
}

hipError_t launch_q35_kernel_deltanet_params_prefill(dim3 grid, dim3 block, hipStream_t stream,
                                                     float* g, float* b, const float* alpha,
                                                     const float* beta, const float* ssm_a,
                                                     const float* dt_bias, int n) {
  Q35_LAUNCH(q35_kernel_deltanet_params_prefill, g, b, alpha, beta, ssm_a, dt_bias, n);
}

hipError_t launch_q35_kernel_deltanet_l2_norm(dim3 grid, dim3 block, hipStream_t stream, float* q,
                                              float* k) {
  Q35_LAUNCH(q35_kernel_deltanet_l2_norm, q, k);
}

hipError_t launch_q35_kernel_deltanet_l2_norm_packed(dim3 grid, dim3 block, hipStream_t stream,
                                                     float* packed, int n) {
  Q35_LAUNCH(q35_kernel_deltanet_l2_norm_packed, packed, n);
}

hipError_t launch_q35_kernel_deltanet_wave8(dim3 grid, dim3 block, hipStream_t stream, float* state,
                                            const float* q, const float* k, const float* v,
                                            const float* g, const float* b, float* out) {
  Q35_LAUNCH(q35_kernel_deltanet_wave8, state, q, k, v, g, b, out);
}

hipError_t launch_q35_kernel_deltanet_scan_packed(dim3 grid, dim3 block, hipStream_t stream,
                                                  float* state, const float* packed, const float* g,
                                                  const float* b, float* out, int n) {
  Q35_LAUNCH(q35_kernel_deltanet_scan_packed, state, packed, g, b, out, n);
}

hipError_t launch_q35_kernel_deltanet_norm_gate_packed(dim3 grid, dim3 block, hipStream_t stream,
                                                       float* x, const float* weight,
                                                       const float* z, int n) {
  Q35_LAUNCH(q35_kernel_deltanet_norm_gate_packed, x, weight, z, n);
}

hipError_t launch_q35_kernel_causal_conv_prefill(dim3 grid, dim3 block, hipStream_t stream,
                                                 float* out, const float* in, const float* weight,
                                                 float* state, int n) {
  Q35_LAUNCH(q35_kernel_causal_conv_prefill, out, in, weight, state, n);
}

PARVELIN_REGISTER_KERNEL(q35_kernel_deltanet_params_decode);
PARVELIN_REGISTER_KERNEL(q35_kernel_deltanet_params_prefill);
PARVELIN_REGISTER_KERNEL(q35_kernel_deltanet_l2_norm);
PARVELIN_REGISTER_KERNEL(q35_kernel_deltanet_l2_norm_packed);
PARVELIN_REGISTER_KERNEL(q35_kernel_deltanet_wave8);
PARVELIN_REGISTER_KERNEL(q35_kernel_deltanet_scan_packed);
PARVELIN_REGISTER_KERNEL(q35_kernel_deltanet_norm_gate_packed);
PARVELIN_REGISTER_KERNEL(q35_kernel_causal_conv_prefill);

}  // namespace parvelin::qwen35moe
