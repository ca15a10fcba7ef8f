// Argument checks of the elementwise operations, in their fixed order.
#include "kernels/elementwise.h"

namespace parvelin::kernels::catalog {

namespace {

// The shared checks of the batched forms: the row width first, then the token count.
KernelResult check_rows(int32_t n, int32_t tokens) {
  // Runs first, so a call with both counts zero reports the dimension.
  if (n <= 0) return input_error("kernel dimension must be positive");
  if (tokens <= 0) return input_error("token count must be positive");
  // The batched forms use these shared texts, so unlike the single-vector forms the message does
  // not name the operation.
  return {};
}

}  // namespace

// The single-vector forms do one check, on n, with an operation-specific message.
KernelResult silu_mul(hipStream_t stream, float* gate, const float* up, int32_t n) {
  if (n <= 0) return input_error("silu_mul dimension must be positive");
  return launch_kernel_silu_mul(stream, gate, up, n);
}

KernelResult silu_mul_batch(hipStream_t stream, float* gate, const float* up, int32_t n,
                            int32_t tokens) {
  // Example: n 4096 with tokens 0 passes the first test and returns "token count must be
  // positive".
  if (auto checked = check_rows(n, tokens); !checked) return checked;
  return launch_kernel_silu_mul_batch(stream, gate, up, n, tokens);
}

KernelResult vec_add(hipStream_t stream, float* out, const float* a, const float* b, int32_t n) {
  if (n <= 0) return input_error("vec_add dimension must be positive");
  return launch_kernel_vec_add(stream, out, a, b, n);
}

KernelResult vec_add_batch(hipStream_t stream, float* out, const float* a, const float* b,
                           int32_t n, int32_t tokens) {
  if (auto checked = check_rows(n, tokens); !checked) return checked;
  return launch_kernel_vec_add_batch(stream, out, a, b, n, tokens);
}

// Validated exactly as vec_add_batch; only the launcher it reaches differs.
KernelResult vec_add_batch_flat(hipStream_t stream, float* out, const float* a, const float* b,
                                int32_t n, int32_t tokens) {
  if (auto checked = check_rows(n, tokens); !checked) return checked;
  return launch_kernel_vec_add_batch_flat(stream, out, a, b, n, tokens);
}

// scale is never checked; any float, zero included, reaches the launch.
KernelResult vec_scaled_add_inplace(hipStream_t stream, float* y, const float* x, float scale,
                                    int32_t n) {
  if (n <= 0) return input_error("scaled-add dimension must be positive");
  return launch_kernel_vec_scaled_add_inplace(stream, y, x, scale, n);
}

KernelResult weighted_sum(hipStream_t stream, const float* expert_outputs, const float* weights,
                          float* out, int32_t n, int32_t count) {
  // The width is checked before the expert count, so n 0 with count 0 reports the dimension.
  if (n <= 0) return input_error("weighted-sum dimension must be positive");
  if (count <= 0) return input_error("expert count must be positive");
  return launch_kernel_weighted_sum(stream, expert_outputs, weights, out, n, count);
}

KernelResult sigmoid(hipStream_t stream, float* x, int32_t n) {
  if (n <= 0) return input_error("sigmoid dimension must be positive");
  return launch_kernel_sigmoid(stream, x, n);
}

// Only n is checked; x and gate are passed through as given.
KernelResult sigmoid_mul(hipStream_t stream, float* x, const float* gate, int32_t n) {
  if (n <= 0) return input_error("sigmoid_mul dimension must be positive");
  return launch_kernel_sigmoid_mul(stream, x, gate, n);
}

}  // namespace parvelin::kernels::catalog
