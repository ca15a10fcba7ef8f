// Argument checks of the dense matrix-vector operations, in their fixed order.
#include "kernels/matvec.h"
#include "kernels/quant_layout.h"

namespace parvelin::kernels::catalog {

namespace {

// Reinterprets an untyped weight pointer as bytes for the quantised launchers. It is only a
// pointer cast, so the caller's data layout and ownership are unchanged.
auto bytes(const void* p) { return static_cast<const uint8_t*>(p); }

// The checks shared by the thirteen plain products; block is 1 for unquantised weights.
KernelResult check_plain(int32_t rows, int32_t cols, int32_t block) {
  // The tests run in a fixed order and the first failure is returned, so when rows and cols are
  // both non-positive only the rows message is reported. Each position keeps its own text: the
  // first test reports the kernel-dimension text and the second the token-count text, whatever the
  // parameter is called.
  if (rows <= 0) return input_error("kernel dimension must be positive");
  if (cols <= 0) return input_error("token count must be positive");
  // This test is reached only with cols positive, so the remainder is the whole rule. block is a
  // divisor and must be nonzero. With block 1, as the float forms pass it, this test never fails.
  if (cols % block != 0) {
    return input_error("matvec input dimension must be a positive block multiple");
  }
  // A value-initialised result is the pass value: callers return the result only when it tests
  // false, and otherwise go on to launch.
  return {};
}

// Runs the same checks in the same order as check_plain, but the group size is fixed to
// kQ8GroupSize and the caller supplies the message. That lets each dp4a form name itself in the
// error.
KernelResult check_dp4a(int32_t rows, int32_t cols, const char* multiple_message) {
  if (rows <= 0) return input_error("kernel dimension must be positive");
  if (cols <= 0) return input_error("token count must be positive");
  if (cols % kQ8GroupSize != 0) return input_error(multiple_message);
  return {};
}

// Batched forms: rows, then the token count, then the form's own input-dimension rule.
KernelResult check_batch(int32_t rows, int32_t token_count) {
  if (rows <= 0) return input_error("kernel dimension must be positive");
  if (token_count <= 0) return input_error("token count must be positive");
  return {};
}

}  // namespace

// Float weights need no block alignment, so only the two positivity tests run before the launch.
KernelResult f32_matvec(hipStream_t stream, const float* weights, const float* x, float* out,
                        int32_t rows, int32_t cols) {
  // On failure the result is returned before the stream is used. The if-initialiser keeps checked
  // scoped to this statement.
  if (auto checked = check_plain(rows, cols, 1); !checked) return checked;
  return launch_kernel_f32_matvec(stream, weights, x, out, rows, cols);
}

KernelResult f32_matvec_coop(hipStream_t stream, const float* weights, const float* x, float* out,
                             int32_t rows, int32_t cols) {
  if (auto checked = check_plain(rows, cols, 1); !checked) return checked;
  return launch_kernel_f32_matvec_coop(stream, weights, x, out, rows, cols);
}

KernelResult f16_matvec(hipStream_t stream, const uint16_t* weights, const float* x, float* out,
                        int32_t rows, int32_t cols) {
  if (auto checked = check_plain(rows, cols, 1); !checked) return checked;
  return launch_kernel_f16_matvec(stream, weights, x, out, rows, cols);
}

KernelResult f16_matvec_coop(hipStream_t stream, const uint16_t* weights, const float* x,
                             float* out, int32_t rows, int32_t cols) {
  if (auto checked = check_plain(rows, cols, 1); !checked) return checked;
  return launch_kernel_f16_matvec_coop(stream, weights, x, out, rows, cols);
}

KernelResult bf16_matvec(hipStream_t stream, const uint16_t* weights, const float* x, float* out,
                         int32_t rows, int32_t cols) {
  if (auto checked = check_plain(rows, cols, 1); !checked) return checked;
  return launch_kernel_bf16_matvec(stream, weights, x, out, rows, cols);
}

KernelResult bf16_matvec_coop(hipStream_t stream, const uint16_t* weights, const float* x,
                              float* out, int32_t rows, int32_t cols) {
  if (auto checked = check_plain(rows, cols, 1); !checked) return checked;
  return launch_kernel_bf16_matvec_coop(stream, weights, x, out, rows, cols);
}

KernelResult q4k_matvec_single(hipStream_t stream, const void* weights, const float* x, float* out,
                               int32_t rows, int32_t cols) {
  // The q4k, q5k and q6k forms require cols to be a whole number of kSuperBlock units, so a
  // partial super-block is refused before launch.
  if (auto checked = check_plain(rows, cols, kSuperBlock); !checked) return checked;
  return launch_kernel_q4k_matvec_single(stream, bytes(weights), x, out, rows, cols);
}

KernelResult q4k_matvec_coop(hipStream_t stream, const void* weights, const float* x, float* out,
                             int32_t rows, int32_t cols) {
  if (auto checked = check_plain(rows, cols, kSuperBlock); !checked) return checked;
  return launch_kernel_q4k_matvec_coop(stream, bytes(weights), x, out, rows, cols);
}

KernelResult q5k_matvec_single(hipStream_t stream, const void* weights, const float* x, float* out,
                               int32_t rows, int32_t cols) {
  if (auto checked = check_plain(rows, cols, kSuperBlock); !checked) return checked;
  return launch_kernel_q5k_matvec_single(stream, bytes(weights), x, out, rows, cols);
}

KernelResult q5k_matvec_coop(hipStream_t stream, const void* weights, const float* x, float* out,
                             int32_t rows, int32_t cols) {
  if (auto checked = check_plain(rows, cols, kSuperBlock); !checked) return checked;
  return launch_kernel_q5k_matvec_coop(stream, bytes(weights), x, out, rows, cols);
}

KernelResult q6k_matvec_single(hipStream_t stream, const void* weights, const float* x, float* out,
                               int32_t rows, int32_t cols) {
  if (auto checked = check_plain(rows, cols, kSuperBlock); !checked) return checked;
  return launch_kernel_q6k_matvec_single(stream, bytes(weights), x, out, rows, cols);
}

KernelResult q6k_matvec_coop(hipStream_t stream, const void* weights, const float* x, float* out,
                             int32_t rows, int32_t cols) {
  if (auto checked = check_plain(rows, cols, kSuperBlock); !checked) return checked;
  return launch_kernel_q6k_matvec_coop(stream, bytes(weights), x, out, rows, cols);
}

KernelResult q8_0_matvec_coop(hipStream_t stream, const void* weights, const float* x, float* out,
                              int32_t rows, int32_t cols) {
  // Unlike the dp4a forms, this one goes through check_plain. A misaligned cols therefore gets the
  // generic block-multiple message, not a Q8_0-specific one.
  if (auto checked = check_plain(rows, cols, kQ8GroupSize); !checked) return checked;
  return launch_kernel_q8_0_matvec_coop(stream, bytes(weights), x, out, rows, cols);
}

KernelResult f16_matvec_pair_coop(hipStream_t stream, const uint16_t* weights_a,
                                  const uint16_t* weights_b, const float* x, float* out_a,
                                  float* out_b, int32_t rows, int32_t cols) {
  // Only positivity is checked here. Both weight matrices share rows and cols, and out_a and out_b
  // each receive one product with the same x.
  if (rows <= 0) return input_error("kernel dimension must be positive");
  if (cols <= 0) return input_error("token count must be positive");
  return launch_kernel_f16_matvec_pair_coop(stream, weights_a, weights_b, x, out_a, out_b, rows,
                                            cols);
}

// Batched forms check rows, then token_count, then cols, and stop at the first failure.
KernelResult f32_matvec_batch(hipStream_t stream, const float* weights, const float* x, float* out,
                              int32_t rows, int32_t cols, int32_t token_count) {
  if (auto checked = check_batch(rows, token_count); !checked) return checked;
  // check_batch does not look at cols, so positivity is tested here together with the multiple.
  // cols 8 passes, while cols 6 and cols 0 both fail with this message.
  if (cols <= 0 || cols % 4 != 0) {
    return input_error("batched F32 input dimension must be a positive multiple of four");
  }
  return launch_kernel_f32_matvec_batch(stream, weights, x, out, rows, cols, token_count);
}

KernelResult f16_matvec_batch(hipStream_t stream, const uint16_t* weights, const float* x,
                              float* out, int32_t rows, int32_t cols, int32_t token_count) {
  if (auto checked = check_batch(rows, token_count); !checked) return checked;
  // The F16 batch has no multiple rule, only a positive cols.
  if (cols <= 0) return input_error("batched F16 input dimension must be positive");
  return launch_kernel_f16_matvec_batch(stream, weights, x, out, rows, cols, token_count);
}

KernelResult q8_matvec_batch(hipStream_t stream, const void* weights, const int8_t* input_quants,
                             const float* input_scales, float* out, int32_t rows, int32_t cols,
                             int32_t token_count) {
  if (auto checked = check_batch(rows, token_count); !checked) return checked;
  // The input arrives already quantised as int8 values with separate float scales, so cols must be
  // a whole number of kQ8GroupSize groups.
  if (cols <= 0 || cols % kQ8GroupSize != 0) {
    return input_error("batched Q8_0 input dimension must be a positive multiple of 32");
  }
  return launch_kernel_q8_matvec_batch(stream, bytes(weights), input_quants, input_scales, out,
                                       rows, cols, token_count);
}

KernelResult q8_0_matvec_dp4a(hipStream_t stream, const void* weights, const int8_t* input_quants,
                              const float* input_scales, float* out, int32_t rows, int32_t cols) {
  // The message is passed in so that the shared check reports which dp4a form refused the call.
  if (auto checked =
          check_dp4a(rows, cols, "Q8_0 matvec dimension must be a positive multiple of 32");
      !checked) {
    return checked;
  }
  return launch_kernel_q8_0_matvec_dp4a(stream, bytes(weights), input_quants, input_scales, out,
                                        rows, cols);
}

KernelResult q8_0_matvec_dp4a_mw_4(hipStream_t stream, const void* weights,
                                   const int8_t* input_quants, const float* input_scales,
                                   float* out, int32_t rows, int32_t cols) {
  // Runs the same checks as the single-warp form; only the message and the launched kernel differ.
  if (auto checked =
          check_dp4a(rows, cols, "multi-warp Q8_0 dimension must be a positive multiple of 32");
      !checked) {
    return checked;
  }
  return launch_kernel_q8_0_matvec_dp4a_mw_4(stream, bytes(weights), input_quants, input_scales,
                                             out, rows, cols);
}

KernelResult q8_0_grouped_matvec_coop(hipStream_t stream, const void* weights, const float* x,
                                      float* out, int32_t groups, int32_t rows, int32_t cols) {
  // The group count takes the first position in the check order, so it reports the
  // kernel-dimension text; rows takes the second position and reports the token-count text.
  if (groups <= 0) return input_error("kernel dimension must be positive");
  if (rows <= 0) return input_error("token count must be positive");
  if (cols <= 0 || cols % kQ8GroupSize != 0) {
    return input_error("grouped Q8_0 dimension must be a positive multiple of 32");
  }
  // groups is forwarded ahead of rows and cols, matching the launcher's parameter order.
  return launch_kernel_q8_0_grouped_matvec_coop(stream, bytes(weights), x, out, groups, rows, cols);
}

}  // namespace parvelin::kernels::catalog
