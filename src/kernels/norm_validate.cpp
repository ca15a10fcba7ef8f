// Argument checks of the normalisation operations, in their fixed order.
#include "kernels/norm.h"

namespace parvelin::kernels::catalog {

namespace {

// Shared by the batched forms. It tests n before rows, so when both are non-positive the caller
// gets the dimension message. Callers return early only when the result converts to false, so the
// default-constructed result returned after both tests means the arguments passed.
KernelResult check_rows(int32_t n, int32_t rows) {
  if (n <= 0) return input_error("kernel dimension must be positive");
  if (rows <= 0) return input_error("token count must be positive");
  return {};
}

}  // namespace

// Only the dimension is checked here. The pointers and eps go to the launcher unchanged. The
// message names the operation instead of using the generic text of check_rows.
KernelResult rms_norm(hipStream_t stream, const float* x, const float* weight, float* out,
                      int32_t n, float eps) {
  if (n <= 0) return input_error("rms_norm dimension must be positive");
  return launch_kernel_rms_norm(stream, x, weight, out, n, eps);
}

KernelResult rms_norm_batch(hipStream_t stream, const float* x, const float* weight, float* out,
                            int32_t n, int32_t rows, float eps) {
  // The if-initialiser keeps checked scoped to the test. A failed check is returned as it is, so
  // its message reaches the caller and nothing is launched. For example, n = 64 with rows = 0
  // yields "token count must be positive".
  if (auto checked = check_rows(n, rows); !checked) return checked;
  return launch_kernel_rms_norm_batch(stream, x, weight, out, n, rows, eps);
}

KernelResult rms_norm_w_batch(hipStream_t stream, const float* x, const float* weight, float* out,
                              int32_t n, int32_t rows, float eps) {
  if (auto checked = check_rows(n, rows); !checked) return checked;
  return launch_kernel_rms_norm_w_batch(stream, x, weight, out, n, rows, eps);
}

// Here out comes before x, unlike rms_norm, and the launcher receives them in this same order.
KernelResult rms_norm_nw(hipStream_t stream, float* out, const float* x, int32_t n, float eps) {
  if (n <= 0) return input_error("rms_norm_nw dimension must be positive");
  return launch_kernel_rms_norm_nw(stream, out, x, n, eps);
}

KernelResult rms_norm_nw_batch(hipStream_t stream, float* out, const float* x, int32_t n,
                               int32_t rows, float eps) {
  if (auto checked = check_rows(n, rows); !checked) return checked;
  return launch_kernel_rms_norm_nw_batch(stream, out, x, n, rows, eps);
}

// There is no separate output: x is normalised in place, row by row, with rows spaced row_stride
// floats apart.
KernelResult rms_prefix_batch(hipStream_t stream, float* x, int32_t row_stride, const float* weight,
                              int32_t n, int32_t rows, float eps) {
  if (auto checked = check_rows(n, rows); !checked) return checked;
  // This runs after the dimension checks, so the normalised prefix of n values fits inside each
  // row. For example, n = 128 with row_stride = 96 is refused, while a row_stride equal to n is
  // accepted.
  if (row_stride < n) return input_error("RMS prefix exceeds row stride");
  return launch_kernel_rms_prefix_batch(stream, x, row_stride, weight, n, rows, eps);
}

KernelResult layer_norm(hipStream_t stream, const float* x, const float* weight, const float* bias,
                        float* out, int32_t n, float eps) {
  if (n <= 0) return input_error("layer_norm dimension must be positive");
  return launch_kernel_layer_norm(stream, x, weight, bias, out, n, eps);
}

// Unlike layer_norm, the batched form takes no out pointer and rewrites x in place.
KernelResult layer_norm_batch(hipStream_t stream, float* x, const float* weight, const float* bias,
                              int32_t n, int32_t rows, float eps) {
  if (auto checked = check_rows(n, rows); !checked) return checked;
  return launch_kernel_layer_norm_batch(stream, x, weight, bias, n, rows, eps);
}

// The head dimension is reported with the token-count message, as callers have always seen it.
KernelResult per_head_rms_nw(hipStream_t stream, float* x, int32_t heads, int32_t head_dim,
                             float eps) {
  if (auto checked = check_rows(heads, head_dim); !checked) return checked;
  return launch_kernel_per_head_rms_nw(stream, x, heads, head_dim, eps);
}

KernelResult per_head_rms_nw_batch(hipStream_t stream, float* x, int32_t heads, int32_t head_dim,
                                   int32_t tokens, float eps) {
  // heads fills the dimension slot of check_rows and head_dim the row slot.
  if (auto checked = check_rows(heads, head_dim); !checked) return checked;
  // tokens is tested last. With heads = 8, head_dim = 128 and tokens = 0, only this test fails.
  if (tokens <= 0) return input_error("token count must be positive");
  return launch_kernel_per_head_rms_nw_batch(stream, x, heads, head_dim, tokens, eps);
}

}  // namespace parvelin::kernels::catalog
