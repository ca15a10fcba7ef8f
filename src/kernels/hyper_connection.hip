// Hyper-connection kernels. The elementwise ones give each thread one value of one stream; the
// pre-mix runs one 256-thread block per token: thread 0 turns the mix logits into coefficients,
// then the block mixes the streams and normalises the result.
#include "gpu/hip.h"
#include "gpu/kernel_registry.h"
#include "kernels/block_reduce.h"
#include "kernels/hyper_connection.h"
#include "kernels/hyper_connection_layout.h"
#include "kernels/launch_check.h"

namespace parvelin::kernels {

namespace {

constexpr int kHcBlock = 256;
constexpr int kCombinationValues = kHcMaxStreams * kHcMaxStreams;

__device__ __forceinline__ int64_t global_thread() {
  return static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
}

// 1 / (1 + e^-v) without overflow for either sign.
__device__ __forceinline__ float stable_sigmoid(float v) {
  if (v >= 0.0f) return 1.0f / (1.0f + expf(-v));
  const float e = expf(v);
  return e / (1.0f + e);
}

// Divides every row (or column) of the n x n matrix by its sum plus kHcEps.
__device__ __forceinline__ void normalise_lines(float* m, int n, bool rows) {
  for (int a = 0; a < n; ++a) {
    float sum = kHcEps;
    for (int b = 0; b < n; ++b) sum += rows ? m[a * n + b] : m[b * n + a];
    for (int b = 0; b < n; ++b) (rows ? m[a * n + b] : m[b * n + a]) /= sum;
  }
}

// The token's split from its mix logits (layout in hyper_connection_layout.h); also returns
// the pre-weights in `pre`.
__device__ void hc_coefficients(float* split, float* pre, const float* logits, const float* scale,
                                const float* base, int n_hc) {
  for (int s = 0; s < n_hc; ++s) {
    pre[s] = stable_sigmoid(scale[0] * logits[s] + base[s]) + kHcEps;
    split[s] = pre[s];
    const int post = hc_post_offset(n_hc) + s;
    split[post] = kHcPostScale * stable_sigmoid(scale[1] * logits[post] + base[post]);
  }
  const int offset = hc_combination_offset(n_hc);
  float m[kCombinationValues];
  for (int r = 0; r < n_hc; ++r) {
    float top = -INFINITY;
    for (int c = 0; c < n_hc; ++c) {
      const int k = r * n_hc + c;
      m[k] = scale[2] * logits[offset + k] + base[offset + k];
      top = fmaxf(top, m[k]);
    }
    float total = 0.0f;
    for (int c = 0; c < n_hc; ++c) total += (m[r * n_hc + c] = expf(m[r * n_hc + c] - top));
    for (int c = 0; c < n_hc; ++c) m[r * n_hc + c] = m[r * n_hc + c] / total + kHcEps;
  }
  normalise_lines(m, n_hc, false);
  for (int i = 1; i < kHcSinkhornIterations; ++i) {
    normalise_lines(m, n_hc, true);
    normalise_lines(m, n_hc, false);
  }
  for (int k = 0; k < n_hc * n_hc; ++k) split[offset + k] = m[k];
}

// One token of the pre-mix; every thread of the 256-thread block calls it.
__device__ void hc_pre_token(float* block_input, float* split, const float* state,
                             const float* logits, const float* scale, const float* base,
                             const float* norm_weight, int n, int n_hc, float eps) {
  __shared__ float partial[kNormBlock];
  __shared__ float pre[kHcMaxStreams];  // with `partial`: 1040 bytes
  if (threadIdx.x == 0) hc_coefficients(split, pre, logits, scale, base, n_hc);
  __syncthreads();
  auto mixed = [&](int i) {
    float x = 0.0f;
    for (int s = 0; s < n_hc; ++s) x += pre[s] * state[static_cast<int64_t>(s) * n + i];
    return x;
  };
  float squares = 0.0f;
  for (int i = threadIdx.x; i < n; i += kHcBlock) {
    const float x = mixed(i);
    squares += x * x;
  }
  const float inverse_rms =
      1.0f / sqrtf(block_sum_256(squares, partial) / static_cast<float>(n) + eps);
  for (int i = threadIdx.x; i < n; i += kHcBlock) {
    block_input[i] = mixed(i) * inverse_rms * norm_weight[i];
  }
}

// next_s[i] = post_s * output[i] + sum over t of comb[t][s] * state_t[i], for g = s * n + i.
__device__ __forceinline__ void hc_post_value(float* next, const float* output, const float* state,
                                              const float* post, const float* combination, int n,
                                              int n_hc, int64_t g) {
  const int s = static_cast<int>(g / n);
  const int64_t i = g % n;
  float value = post[s] * output[i];
  for (int t = 0; t < n_hc; ++t) {
    value += combination[t * n_hc + s] * state[static_cast<int64_t>(t) * n + i];
  }
  next[g] = value;
}

// h_s = scale * (projection_s . f) / rms(f) + base_s; weight_s = sigmoid(h_s) + floor.
__device__ __forceinline__ float output_weight(float dot, float inverse_rms, const float* scale,
                                               const float* base, int s) {
  return stable_sigmoid(scale[0] * dot * inverse_rms + base[s]) + kHcOutputWeightFloor;
}

}  // namespace

__global__ void kernel_hc_init(float* state, const float* embedding, int n, int n_hc) {
  const int64_t g = global_thread();
  if (g >= static_cast<int64_t>(n) * n_hc) return;
  // Stream 0 rewrites what it reads, so the state may be the embedding's own buffer.
  state[g] = embedding[g % n];
}

__global__ void kernel_hc_init_batch(float* states, const float* embeddings, int n, int n_hc,
                                     int token_count) {
  const int64_t g = global_thread();
  const int64_t per_token = static_cast<int64_t>(n) * n_hc;
  if (g >= per_token * token_count) return;
  states[g] = embeddings[(g / per_token) * n + g % n];
}

__global__ void kernel_hc_pre_fused(float* block_input, float* split, const float* state,
                                    const float* mix_logits, const float* scale, const float* base,
                                    const float* norm_weight, int n, int n_hc, float eps) {
  hc_pre_token(block_input, split, state, mix_logits, scale, base, norm_weight, n, n_hc, eps);
}

__global__ void kernel_hc_pre_fused_batch(float* block_inputs, float* splits, const float* states,
                                          const float* mix_logits, const float* scale,
                                          const float* base, const float* norm_weight, int n,
                                          int n_hc, int mix_dim, int token_count, float eps) {
  const int64_t t = blockIdx.x;
  if (t >= token_count) return;
  hc_pre_token(block_inputs + t * n, splits + t * mix_dim, states + t * n_hc * n,
               mix_logits + t * mix_dim, scale, base, norm_weight, n, n_hc, eps);
}

__global__ void kernel_hc_post(float* next_state, const float* block_output, const float* state,
                               const float* post_weights, const float* combination, int n,
                               int n_hc) {
  const int64_t g = global_thread();
  if (g >= static_cast<int64_t>(n) * n_hc) return;
  hc_post_value(next_state, block_output, state, post_weights, combination, n, n_hc, g);
}

__global__ void kernel_hc_post_batch(float* next_states, const float* block_outputs,
                                     const float* states, const float* splits, int n, int n_hc,
                                     int mix_dim, int token_count) {
  const int64_t g = global_thread();
  const int64_t t = blockIdx.y;
  const int64_t per_token = static_cast<int64_t>(n) * n_hc;
  if (g >= per_token || t >= token_count) return;
  const float* split = splits + t * mix_dim;
  hc_post_value(next_states + t * per_token, block_outputs + t * n, states + t * per_token,
                split + hc_post_offset(n_hc), split + hc_combination_offset(n_hc), n, n_hc, g);
}

__global__ void kernel_output_hc_weights_serial(float* weights, const float* state,
                                                const float* projection, const float* scale,
                                                const float* base, int n, int n_hc, float eps) {
  const int64_t flat = static_cast<int64_t>(n) * n_hc;
  float squares = 0.0f;
  for (int64_t j = 0; j < flat; ++j) squares += state[j] * state[j];
  const float inverse_rms = 1.0f / sqrtf(squares / static_cast<float>(flat) + eps);
  for (int s = 0; s < n_hc; ++s) {
    float dot = 0.0f;
    for (int64_t j = 0; j < flat; ++j) dot += projection[s * flat + j] * state[j];
    weights[s] = output_weight(dot, inverse_rms, scale, base, s);
  }
}

__global__ void kernel_output_hc_weights_parallel(float* weights, const float* state,
                                                  const float* projection, const float* scale,
                                                  const float* base, int n, int n_hc, float eps) {
  // One 256-value reduction area per stream's dot product, then the inverse RMS (4100 bytes).
  __shared__ float partial[kHcMaxStreams * kHcBlock + 1];
  const int thread = static_cast<int>(threadIdx.x);
  const int64_t flat = static_cast<int64_t>(n) * n_hc;
  float squares = 0.0f;
  float dots[kHcMaxStreams] = {};
  for (int64_t j = thread; j < flat; j += kHcBlock) {
    const float f = state[j];
    squares += f * f;
    for (int s = 0; s < n_hc; ++s) dots[s] += projection[s * flat + j] * f;
  }
  const float total_squares = block_sum_256(squares, partial);
  if (thread == 0) {
    partial[kHcMaxStreams * kHcBlock] =
        1.0f / sqrtf(total_squares / static_cast<float>(flat) + eps);
  }
  for (int s = 0; s < kHcMaxStreams; ++s) partial[s * kHcBlock + thread] = dots[s];
  __syncthreads();
  for (int stride = kHcBlock / 2; stride > 0; stride >>= 1) {
    if (thread < stride) {
      for (int s = 0; s < n_hc; ++s) {
        partial[s * kHcBlock + thread] += partial[s * kHcBlock + thread + stride];
      }
    }
    __syncthreads();
  }
  if (thread < n_hc) {
    weights[thread] = output_weight(partial[thread * kHcBlock], partial[kHcMaxStreams * kHcBlock],
                                    scale, base, thread);
  }
}

__global__ void kernel_hc_wsum(float* hidden, const float* state, const float* weights, int n,
                               int n_hc) {
  const int64_t i = global_thread();
  if (i >= n) return;
  float value = 0.0f;
  for (int s = 0; s < n_hc; ++s) value += weights[s] * state[s * static_cast<int64_t>(n) + i];
  hidden[i] = value;
}

namespace {

const dim3 kBlock(kHcBlock);

uint32_t stream_value_blocks(int32_t n, int32_t n_hc) {
  return blocks_for(static_cast<int64_t>(n) * n_hc, kHcBlock);
}

}  // namespace

KernelResult launch_kernel_hc_init(hipStream_t stream, float* state, const float* embedding,
                                   int32_t n, int32_t n_hc) {
  hipLaunchKernelGGL(kernel_hc_init, dim3(stream_value_blocks(n, n_hc)), kBlock, 0, stream, state,
                     embedding, n, n_hc);
  return check_launch("kernel_hc_init");
}

KernelResult launch_kernel_hc_init_batch(hipStream_t stream, float* states, const float* embeddings,
                                         int32_t n, int32_t n_hc, int32_t token_count) {
  const int64_t values = static_cast<int64_t>(token_count) * n * n_hc;
  hipLaunchKernelGGL(kernel_hc_init_batch, dim3(blocks_for(values, kHcBlock)), kBlock, 0, stream,
                     states, embeddings, n, n_hc, token_count);
  return check_launch("kernel_hc_init_batch");
}

KernelResult launch_kernel_hc_pre_fused(hipStream_t stream, float* block_input, float* split,
                                        const float* state, const float* mix_logits,
                                        const float* scale, const float* base,
                                        const float* norm_weight, int32_t n, int32_t n_hc,
                                        float eps) {
  hipLaunchKernelGGL(kernel_hc_pre_fused, dim3(1), kBlock, 0, stream, block_input, split, state,
                     mix_logits, scale, base, norm_weight, n, n_hc, eps);
  return check_launch("kernel_hc_pre_fused");
}

KernelResult launch_kernel_hc_pre_fused_batch(hipStream_t stream, float* block_inputs,
                                              float* splits, const float* states,
                                              const float* mix_logits, const float* scale,
                                              const float* base, const float* norm_weight,
                                              int32_t n, int32_t n_hc, int32_t mix_dim,
                                              int32_t token_count, float eps) {
  hipLaunchKernelGGL(kernel_hc_pre_fused_batch, dim3(static_cast<uint32_t>(token_count)), kBlock, 0,
                     stream, block_inputs, splits, states, mix_logits, scale, base, norm_weight, n,
                     n_hc, mix_dim, token_count, eps);
  return check_launch("kernel_hc_pre_fused_batch");
}

KernelResult launch_kernel_hc_post(hipStream_t stream, float* next_state, const float* block_output,
                                   const float* state, const float* post_weights,
                                   const float* combination, int32_t n, int32_t n_hc) {
  hipLaunchKernelGGL(kernel_hc_post, dim3(stream_value_blocks(n, n_hc)), kBlock, 0, stream,
                     next_state, block_output, state, post_weights, combination, n, n_hc);
  return check_launch("kernel_hc_post");
}

KernelResult launch_kernel_hc_post_batch(hipStream_t stream, float* next_states,
                                         const float* block_outputs, const float* states,
                                         const float* splits, int32_t n, int32_t n_hc,
                                         int32_t mix_dim, int32_t token_count) {
  const dim3 grid(stream_value_blocks(n, n_hc), static_cast<uint32_t>(token_count), 1);
  hipLaunchKernelGGL(kernel_hc_post_batch, grid, kBlock, 0, stream, next_states, block_outputs,
                     states, splits, n, n_hc, mix_dim, token_count);
  return check_launch("kernel_hc_post_batch");
}

KernelResult launch_kernel_output_hc_weights_serial(hipStream_t stream, float* weights,
                                                    const float* state, const float* projection,
                                                    const float* scale, const float* base,
                                                    int32_t n, int32_t n_hc, float eps) {
  hipLaunchKernelGGL(kernel_output_hc_weights_serial, dim3(1), dim3(1), 0, stream, weights, state,
                     projection, scale, base, n, n_hc, eps);
  return check_launch("kernel_output_hc_weights_serial");
}

KernelResult launch_kernel_output_hc_weights_parallel(hipStream_t stream, float* weights,
                                                      const float* state, const float* projection,
                                                      const float* scale, const float* base,
                                                      int32_t n, int32_t n_hc, float eps) {
  hipLaunchKernelGGL(kernel_output_hc_weights_parallel, dim3(1), kBlock, 0, stream, weights, state,
                     projection, scale, base, n, n_hc, eps);
  return check_launch("kernel_output_hc_weights_parallel");
}

KernelResult launch_kernel_hc_wsum(hipStream_t stream, float* hidden, const float* state,
                                   const float* weights, int32_t n, int32_t n_hc) {
  hipLaunchKernelGGL(kernel_hc_wsum, dim3(blocks_for(n, kHcBlock)), kBlock, 0, stream, hidden,
                     state, weights, n, n_hc);
  return check_launch("kernel_hc_wsum");
}

PARVELIN_REGISTER_KERNEL(kernel_hc_init);
PARVELIN_REGISTER_KERNEL(kernel_hc_init_batch);
PARVELIN_REGISTER_KERNEL(kernel_hc_pre_fused);
PARVELIN_REGISTER_KERNEL(kernel_hc_pre_fused_batch);
PARVELIN_REGISTER_KERNEL(kernel_hc_post);
PARVELIN_REGISTER_KERNEL(kernel_hc_post_batch);
PARVELIN_REGISTER_KERNEL(kernel_output_hc_weights_serial);
PARVELIN_REGISTER_KERNEL(kernel_output_hc_weights_parallel);
PARVELIN_REGISTER_KERNEL(kernel_hc_wsum);

}  // namespace parvelin::kernels
