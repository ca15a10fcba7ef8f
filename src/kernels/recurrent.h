// Recurrent-layer operations: the short causal depthwise convolution with SiLU of gated-DeltaNet
// layers, and the gated delta rule kernels whose launchers no operation reaches.
#pragma once

#include <cstdint>

#include "gpu/hip.h"
#include "kernels/kernel_error.h"

namespace parvelin::kernels {

namespace catalog {

KernelResult causal_depthwise_conv1d_silu(hipStream_t stream, float* out, const float* x,
                                          const float* weight, float* state, int32_t channels,
                                          int32_t width, int32_t tokens);

}  // namespace catalog

KernelResult launch_kernel_causal_depthwise_conv1d_silu(hipStream_t stream, float* out,
                                                        const float* x, const float* weight,
                                                        float* state, int32_t channels,
                                                        int32_t width, int32_t tokens);

// Per token and value head: decay = exp(-exp(a_log[h]) * softplus(alpha[t][h] + dt_bias[h])) and
// beta = sigmoid(beta_logits[t][h]); `tokens` rows of `heads` values.
KernelResult launch_kernel_gated_delta_parameters(hipStream_t stream, const float* alpha,
                                                  const float* beta_logits, const float* a_log,
                                                  const float* dt_bias, float* decay, float* beta,
                                                  int32_t tokens, int32_t heads);

// The gated delta rule over `tokens` steps, one block per value head. Per value head h (key head
// h / (value_heads / key_heads)) the state S is key_dim x value_dim, row-major, in `state`
// ([value_heads][key_dim][value_dim]); per token: S *= decay; S += k (beta (v - S^T k))^T;
// out = scale * S^T q. q, k: [tokens][key_heads][key_dim]; v, out:
// [tokens][value_heads][value_dim]; decay, beta: [tokens][value_heads].
KernelResult launch_kernel_gated_delta_rule(hipStream_t stream, const float* q, const float* k,
                                            const float* v, const float* decay, const float* beta,
                                            float* state, float* out, int32_t key_heads,
                                            int32_t value_heads, int32_t key_dim, int32_t value_dim,
                                            int32_t tokens, float scale);

// The same rule specialised for 16 key heads, 32 value heads and a 128 x 128 state (one wave per
// state column); any other shape goes to launch_kernel_gated_delta_rule.
KernelResult launch_kernel_gated_delta_rule_wave32_k128(
    hipStream_t stream, const float* q, const float* k, const float* v, const float* decay,
    const float* beta, float* state, float* out, int32_t key_heads, int32_t value_heads,
    int32_t key_dim, int32_t value_dim, int32_t tokens, float scale);

}  // namespace parvelin::kernels
