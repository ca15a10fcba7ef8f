// Recurrent-layer kernels: the causal depthwise convolution (one thread per channel walking the
// tokens, so the recurrence stays inside a thread) and the gated delta rule.
#include "gpu/device_math.h"
#include "gpu/hip.h"
#include "gpu/kernel_registry.h"
#include "kernels/conv_state_layout.h"
#include "kernels/launch_check.h"
#include "kernels/recurrent.h"

namespace parvelin::kernels {

namespace {

__device__ __forceinline__ float silu(float v) { return v / (1.0f + expf(-v)); }

}  // namespace

__global__ void kernel_causal_depthwise_conv1d_silu(float* out, const float* x, const float* weight,
                                                    float* state, int channels, int width,
                                                    int tokens) {
  const int channel = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
  if (channel >= channels) return;
  float* window = state + conv_state_index(channel, 0, width);
  const float* taps = weight + static_cast<int64_t>(channel) * width;
  for (int t = 0; t < tokens; ++t) {
    const int64_t at = static_cast<int64_t>(t) * channels + channel;
    float sum = 0.0f;
    for (int k = 0; k + 1 < width; ++k) {
      window[k] = window[k + 1];
      sum += taps[k] * window[k];
    }
    window[width - 1] = x[at];
    sum += taps[width - 1] * x[at];
    out[at] = silu(sum);
  }
}

__global__ void kernel_gated_delta_parameters(const float* alpha, const float* beta_logits,
                                              const float* a_log, const float* dt_bias,
                                              float* decay, float* beta, int tokens, int heads) {
  const int index = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
  if (index >= tokens * heads) return;
  const int head = index % heads;
  const float v = alpha[index] + dt_bias[head];
  const float softplus = v > 20.0f ? v : log1pf(expf(v));
  decay[index] = expf(-expf(a_log[head]) * softplus);
  beta[index] = 1.0f / (1.0f + expf(-beta_logits[index]));
}

// One block per value head; thread j owns column j of the head's state. The dynamic shared
// memory stages the token's key and query for the whole block.
__global__ void kernel_gated_delta_rule(const float* q, const float* k, const float* v,
                                        const float* decay, const float* beta, float* state,
                                        float* out, int key_heads, int value_heads, int key_dim,
                                        int value_dim, int tokens, float scale) {
  HIP_DYNAMIC_SHARED(float, staged);
  float* k_s = staged;
  float* q_s = staged + key_dim;
  const int head = static_cast<int>(blockIdx.x);
  const int key_head = head / (value_heads / key_heads);
  const int j = static_cast<int>(threadIdx.x);
  float* s = state + static_cast<int64_t>(head) * key_dim * value_dim;
  for (int t = 0; t < tokens; ++t) {
    const int64_t key_at = (static_cast<int64_t>(t) * key_heads + key_head) * key_dim;
    for (int i = j; i < key_dim; i += blockDim.x) {
      k_s[i] = k[key_at + i];
      q_s[i] = q[key_at + i];
    }
    __syncthreads();
    if (j < value_dim) {
      const int64_t gate_at = static_cast<int64_t>(t) * value_heads + head;
      const float g = decay[gate_at];
      float remembered = 0.0f;
      for (int i = 0; i < key_dim; ++i) {
        s[i * value_dim + j] *= g;
        remembered += s[i * value_dim + j] * k_s[i];
      }
      const int64_t value_at = (static_cast<int64_t>(t) * value_heads + head) * value_dim + j;
      const float delta = beta[gate_at] * (v[value_at] - remembered);
      float o = 0.0f;
      for (int i = 0; i < key_dim; ++i) {
        s[i * value_dim + j] += k_s[i] * delta;
        o += s[i * value_dim + j] * q_s[i];
      }
      out[value_at] = scale * o;
    }
    __syncthreads();
  }
}

// 16 key heads, 32 value heads, 128 x 128 state: block (x, head) serves columns 8x .. 8x + 7 of
// value head `head`, one wave per column, four state rows per lane.
__global__ void kernel_gated_delta_rule_wave32_k128(const float* q, const float* k, const float* v,
                                                    const float* decay, const float* beta,
                                                    float* state, float* out, int key_heads,
                                                    int value_heads, int tokens, float scale) {
  constexpr int kDim = 128;
  __shared__ float k_s[kDim];
  __shared__ float q_s[kDim];
  __shared__ float gates[2];
  const int head = static_cast<int>(blockIdx.y);
  const int key_head = head / (value_heads / key_heads);
  const int lane = static_cast<int>(threadIdx.x);
  const int j = static_cast<int>(blockIdx.x * blockDim.y + threadIdx.y);
  const int flat = static_cast<int>(threadIdx.y * blockDim.x + threadIdx.x);
  float* s = state + static_cast<int64_t>(head) * kDim * kDim;
  for (int t = 0; t < tokens; ++t) {
    const int64_t key_at = (static_cast<int64_t>(t) * key_heads + key_head) * kDim;
    const int64_t gate_at = static_cast<int64_t>(t) * value_heads + head;
    if (flat < kDim) {
      k_s[flat] = k[key_at + flat];
      q_s[flat] = q[key_at + flat];
    }
    if (flat == 0) {
      gates[0] = decay[gate_at];
      gates[1] = beta[gate_at];
    }
    __syncthreads();
    float remembered = 0.0f;
    for (int i = lane; i < kDim; i += kWaveSize) {
      s[i * kDim + j] *= gates[0];
      remembered += s[i * kDim + j] * k_s[i];
    }
    remembered = wave_reduce_sum(remembered);
    const int64_t value_at = (static_cast<int64_t>(t) * value_heads + head) * kDim + j;
    const float delta = gates[1] * (v[value_at] - remembered);
    float o = 0.0f;
    for (int i = lane; i < kDim; i += kWaveSize) {
      s[i * kDim + j] += k_s[i] * delta;
      o += s[i * kDim + j] * q_s[i];
    }
    o = wave_reduce_sum(o);
    if (lane == 0) out[value_at] = scale * o;
    __syncthreads();
  }
}

KernelResult launch_kernel_causal_depthwise_conv1d_silu(hipStream_t stream, float* out,
                                                        const float* x, const float* weight,
                                                        float* state, int32_t channels,
                                                        int32_t width, int32_t tokens) {
  hipLaunchKernelGGL(kernel_causal_depthwise_conv1d_silu, dim3(blocks_for(channels, 256)),
                     dim3(256), 0, stream, out, x, weight, state, channels, width, tokens);
  return check_launch("kernel_causal_depthwise_conv1d_silu");
}

KernelResult launch_kernel_gated_delta_parameters(hipStream_t stream, const float* alpha,
                                                  const float* beta_logits, const float* a_log,
                                                  const float* dt_bias, float* decay, float* beta,
                                                  int32_t tokens, int32_t heads) {
  hipLaunchKernelGGL(kernel_gated_delta_parameters, dim3(blocks_for(tokens * heads, 256)),
                     dim3(256), 0, stream, alpha, beta_logits, a_log, dt_bias, decay, beta, tokens,
                     heads);
  return check_launch("kernel_gated_delta_parameters");
}

KernelResult launch_kernel_gated_delta_rule(hipStream_t stream, const float* q, const float* k,
                                            const float* v, const float* decay, const float* beta,
                                            float* state, float* out, int32_t key_heads,
                                            int32_t value_heads, int32_t key_dim, int32_t value_dim,
                                            int32_t tokens, float scale) {
  uint32_t threads = kWaveSize;
  while (threads < static_cast<uint32_t>(key_dim) || threads < static_cast<uint32_t>(value_dim)) {
    threads *= 2;
  }
  const size_t shared_bytes = 2 * (static_cast<size_t>(threads) + key_dim) * sizeof(float);
  hipLaunchKernelGGL(kernel_gated_delta_rule, dim3(static_cast<uint32_t>(value_heads)),
                     dim3(threads), shared_bytes, stream, q, k, v, decay, beta, state, out,
                     key_heads, value_heads, key_dim, value_dim, tokens, scale);
  return check_launch("kernel_gated_delta_rule");
}

KernelResult launch_kernel_gated_delta_rule_wave32_k128(
    hipStream_t stream, const float* q, const float* k, const float* v, const float* decay,
    const float* beta, float* state, float* out, int32_t key_heads, int32_t value_heads,
    int32_t key_dim, int32_t value_dim, int32_t tokens, float scale) {
  if (key_heads != 16 || value_heads != 32 || key_dim != 128 || value_dim != 128) {
    return launch_kernel_gated_delta_rule(stream, q, k, v, decay, beta, state, out, key_heads,
                                          value_heads, key_dim, value_dim, tokens, scale);
  }
  hipLaunchKernelGGL(kernel_gated_delta_rule_wave32_k128, dim3(16, 32, 1), dim3(kWaveSize, 8, 1), 0,
                     stream, q, k, v, decay, beta, state, out, 16, 32, tokens, scale);
  return check_launch("kernel_gated_delta_rule_wave32_k128");
}

PARVELIN_REGISTER_KERNEL(kernel_causal_depthwise_conv1d_silu);
PARVELIN_REGISTER_KERNEL(kernel_gated_delta_parameters);
PARVELIN_REGISTER_KERNEL(kernel_gated_delta_rule);
PARVELIN_REGISTER_KERNEL(kernel_gated_delta_rule_wave32_k128);

}  // namespace parvelin::kernels
