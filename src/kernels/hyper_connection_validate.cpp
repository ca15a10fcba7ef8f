// Argument checks of the hyper-connection operations, in their fixed order.
#include "kernels/hyper_connection.h"
#include "kernels/hyper_connection_layout.h"

namespace parvelin::kernels {

// First check of every hyper-connection operation. The tests run in order and the first failure is
// returned: n = 0 with n_hc = 9 reports only the embedding error. n_hc = 5 passes the first two
// tests and fails the kHcMaxStreams bound, whose value the message text also spells out.
KernelResult validate_hc_dimensions(int32_t n, int32_t n_hc) {
  if (n <= 0) return input_error("HC embedding dimension must be positive");
  if (n_hc <= 0) return input_error("HC state count must be positive");
  if (n_hc > kHcMaxStreams) return input_error("HC state count must be at most 4");
  // A default KernelResult is the success value; the callers' `!checked` tests let it through.
  return {};
}

namespace catalog {

namespace {

// Local to this file and shared by the batched operations; zero and negative counts are both
// rejected.
KernelResult check_tokens(int32_t token_count) {
  if (token_count <= 0) return input_error("token count must be positive");
  return {};
}

// The checks run in this order: dimensions, then mix_dim, then token count. With n_hc = 3, only
// mix_dim = 15 is accepted (3 pre, 3 post, 9 combination).
KernelResult check_mix_batch(int32_t n, int32_t n_hc, int32_t mix_dim, int32_t token_count) {
  // The if-initializer scopes checked to this test and passes the first error back unchanged.
  if (auto checked = validate_hc_dimensions(n, n_hc); !checked) return checked;
  // mix_dim is forwarded to the batched launchers, and this equality is the only place it is tied
  // to n_hc.
  if (mix_dim != hc_mix_dimension(n_hc)) {
    return input_error("HC mix dimension must equal n_hc * (2 + n_hc)");
  }
  return check_tokens(token_count);
}

}  // namespace

// Single-token operations check shapes only. The pointers and the sizes of their buffers are the
// caller's to get right.
KernelResult hc_init(hipStream_t stream, float* state, const float* embedding, int32_t n,
                     int32_t n_hc) {
  if (auto checked = validate_hc_dimensions(n, n_hc); !checked) return checked;
  return launch_kernel_hc_init(stream, state, embedding, n, n_hc);
}

// Dimension errors take precedence over the token-count error.
KernelResult hc_init_batch(hipStream_t stream, float* states, const float* embeddings, int32_t n,
                           int32_t n_hc, int32_t token_count) {
  if (auto checked = validate_hc_dimensions(n, n_hc); !checked) return checked;
  if (auto checked = check_tokens(token_count); !checked) return checked;
  return launch_kernel_hc_init_batch(stream, states, embeddings, n, n_hc, token_count);
}

// eps is passed on without any range check, here and in both output-weight operations.
KernelResult hc_pre_fused(hipStream_t stream, float* block_input, float* split, const float* state,
                          const float* mix_logits, const float* block_scale,
                          const float* block_base, const float* norm_weight, int32_t n,
                          int32_t n_hc, float eps) {
  if (auto checked = validate_hc_dimensions(n, n_hc); !checked) return checked;
  return launch_kernel_hc_pre_fused(stream, block_input, split, state, mix_logits, block_scale,
                                    block_base, norm_weight, n, n_hc, eps);
}

KernelResult hc_pre_fused_batch(hipStream_t stream, float* block_inputs, float* splits,
                                const float* states, const float* mix_logits,
                                const float* block_scale, const float* block_base,
                                const float* norm_weight, int32_t n, int32_t n_hc, int32_t mix_dim,
                                int32_t token_count, float eps) {
  // Uses the combined batch check, so mix_dim is compared against hc_mix_dimension(n_hc) as well.
  if (auto checked = check_mix_batch(n, n_hc, mix_dim, token_count); !checked) return checked;
  return launch_kernel_hc_pre_fused_batch(stream, block_inputs, splits, states, mix_logits,
                                          block_scale, block_base, norm_weight, n, n_hc, mix_dim,
                                          token_count, eps);
}

KernelResult hc_post(hipStream_t stream, float* next_state, const float* block_output,
                     const float* state, const float* post_weights, const float* combination,
                     int32_t n, int32_t n_hc) {
  if (auto checked = validate_hc_dimensions(n, n_hc); !checked) return checked;
  return launch_kernel_hc_post(stream, next_state, block_output, state, post_weights, combination,
                               n, n_hc);
}

// Same combined check as hc_pre_fused_batch, so both batched steps accept exactly the same (n,
// n_hc, mix_dim, token_count) combinations.
KernelResult hc_post_batch(hipStream_t stream, float* next_states, const float* block_outputs,
                           const float* states, const float* splits, int32_t n, int32_t n_hc,
                           int32_t mix_dim, int32_t token_count) {
  if (auto checked = check_mix_batch(n, n_hc, mix_dim, token_count); !checked) return checked;
  return launch_kernel_hc_post_batch(stream, next_states, block_outputs, states, splits, n, n_hc,
                                     mix_dim, token_count);
}

// The serial and parallel variants share this exact check; only the launcher called differs.
KernelResult output_hc_weights_serial(hipStream_t stream, float* weights, const float* state,
                                      const float* projection, const float* scale,
                                      const float* base, int32_t n, int32_t n_hc, float eps) {
  if (auto checked = validate_hc_dimensions(n, n_hc); !checked) return checked;
  return launch_kernel_output_hc_weights_serial(stream, weights, state, projection, scale, base, n,
                                                n_hc, eps);
}

KernelResult output_hc_weights_parallel(hipStream_t stream, float* weights, const float* state,
                                        const float* projection, const float* scale,
                                        const float* base, int32_t n, int32_t n_hc, float eps) {
  if (auto checked = validate_hc_dimensions(n, n_hc); !checked) return checked;
  return launch_kernel_output_hc_weights_parallel(stream, weights, state, projection, scale, base,
                                                  n, n_hc, eps);
}

// Validated like hc_init: n and n_hc only.
KernelResult hc_wsum(hipStream_t stream, float* hidden, const float* state, const float* weights,
                     int32_t n, int32_t n_hc) {
  if (auto checked = validate_hc_dimensions(n, n_hc); !checked) return checked;
  return launch_kernel_hc_wsum(stream, hidden, state, weights, n, n_hc);
}

}  // namespace catalog

}  // namespace parvelin::kernels
