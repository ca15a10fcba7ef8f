// Dense matrix-vector operations: validators (checks in their fixed order) and launchers, one
// per kernel, that compute the geometry, submit and return the launch's own result.
#pragma once

#include <cstdint>

#include "gpu/hip.h"
#include "kernels/kernel_error.h"

namespace parvelin::kernels {

namespace catalog {

// Reached from kernel_catalog_f32_matvec, which passes rows and cols through unchanged. blocks_for
// in launch_check.h expects them already validated as positive before any grid is sized.
KernelResult f32_matvec(hipStream_t stream, const float* weights, const float* x, float* out,
                        int32_t rows, int32_t cols);
// Same arguments as f32_matvec. The caller chooses the coop variant only by calling this function,
// because nothing in the arguments selects it.
KernelResult f32_matvec_coop(hipStream_t stream, const float* weights, const float* x, float* out,
                             int32_t rows, int32_t cols);
// f16 weights travel as raw uint16_t bit patterns. The compiler accepts bf16 data here just the
// same, because both formats use this type.
KernelResult f16_matvec(hipStream_t stream, const uint16_t* weights, const float* x, float* out,
                        int32_t rows, int32_t cols);
KernelResult f16_matvec_coop(hipStream_t stream, const uint16_t* weights, const float* x,
                             float* out, int32_t rows, int32_t cols);
// bf16 shares uint16_t with f16, so only the function that is called decides how the bits are
// read.
KernelResult bf16_matvec(hipStream_t stream, const uint16_t* weights, const float* x, float* out,
                         int32_t rows, int32_t cols);
KernelResult bf16_matvec_coop(hipStream_t stream, const uint16_t* weights, const float* x,
                              float* out, int32_t rows, int32_t cols);
// Quantized weights arrive as untyped const void*, while launch_kernel_q4k_matvec_single declares
// them as const uint8_t*. Block bytes therefore cross this layer with no element type.
KernelResult q4k_matvec_single(hipStream_t stream, const void* weights, const float* x, float* out,
                               int32_t rows, int32_t cols);
// q4k has single and coop forms with identical parameters, as do q5k and q6k.
KernelResult q4k_matvec_coop(hipStream_t stream, const void* weights, const float* x, float* out,
                             int32_t rows, int32_t cols);
// Same shape as the q4k pair. Because all three formats take const void*, only the function name
// tells q5k apart from q4k or q6k data.
KernelResult q5k_matvec_single(hipStream_t stream, const void* weights, const float* x, float* out,
                               int32_t rows, int32_t cols);
KernelResult q5k_matvec_coop(hipStream_t stream, const void* weights, const float* x, float* out,
                             int32_t rows, int32_t cols);
KernelResult q6k_matvec_single(hipStream_t stream, const void* weights, const float* x, float* out,
                               int32_t rows, int32_t cols);
KernelResult q6k_matvec_coop(hipStream_t stream, const void* weights, const float* x, float* out,
                             int32_t rows, int32_t cols);
// Among the float-input operations, q8_0 has only a coop form. Its forms that take pre-quantized
// input follow below.
KernelResult q8_0_matvec_coop(hipStream_t stream, const void* weights, const float* x, float* out,
                              int32_t rows, int32_t cols);
// Two weight matrices share one x and one rows/cols pair, and the results go to out_a and out_b.
// weights_a and weights_b have the same type, as do out_a and out_b, so a swapped pair still
// compiles.
KernelResult f16_matvec_pair_coop(hipStream_t stream, const uint16_t* weights_a,
                                  const uint16_t* weights_b, const float* x, float* out_a,
                                  float* out_b, int32_t rows, int32_t cols);
// token_count is a third int32_t after rows and cols. Because all three share a type, a reordered
// argument compiles silently.
KernelResult f32_matvec_batch(hipStream_t stream, const float* weights, const float* x, float* out,
                              int32_t rows, int32_t cols, int32_t token_count);
// Differs from f32_matvec_batch only in the weights, which change from float to uint16_t.
KernelResult f16_matvec_batch(hipStream_t stream, const uint16_t* weights, const float* x,
                              float* out, int32_t rows, int32_t cols, int32_t token_count);
// Takes the activations already quantized, as int8_t input_quants with float input_scales, instead
// of a float x.
KernelResult q8_matvec_batch(hipStream_t stream, const void* weights, const int8_t* input_quants,
                             const float* input_scales, float* out, int32_t rows, int32_t cols,
                             int32_t token_count);
// Same pre-quantized input as q8_matvec_batch, but without token_count.
KernelResult q8_0_matvec_dp4a(hipStream_t stream, const void* weights, const int8_t* input_quants,
                              const float* input_scales, float* out, int32_t rows, int32_t cols);
// Same parameter list as q8_0_matvec_dp4a. The caller reaches the mw_4 kernel only by calling this
// function.
KernelResult q8_0_matvec_dp4a_mw_4(hipStream_t stream, const void* weights,
                                   const int8_t* input_quants, const float* input_scales,
                                   float* out, int32_t rows, int32_t cols);
// groups comes before rows and cols. This is the only operation here with that extra dimension.
KernelResult q8_0_grouped_matvec_coop(hipStream_t stream, const void* weights, const float* x,
                                      float* out, int32_t groups, int32_t rows, int32_t cols);

}  // namespace catalog

// Same parameters, in the same order, as catalog::f32_matvec.
KernelResult launch_kernel_f32_matvec(hipStream_t stream, const float* weights, const float* x,
                                      float* out, int32_t rows, int32_t cols);
KernelResult launch_kernel_f32_matvec_coop(hipStream_t stream, const float* weights, const float* x,
                                           float* out, int32_t rows, int32_t cols);
// Keeps the uint16_t raw-bit convention of catalog::f16_matvec.
KernelResult launch_kernel_f16_matvec(hipStream_t stream, const uint16_t* weights, const float* x,
                                      float* out, int32_t rows, int32_t cols);
KernelResult launch_kernel_f16_matvec_coop(hipStream_t stream, const uint16_t* weights,
                                           const float* x, float* out, int32_t rows, int32_t cols);
KernelResult launch_kernel_bf16_matvec(hipStream_t stream, const uint16_t* weights, const float* x,
                                       float* out, int32_t rows, int32_t cols);
KernelResult launch_kernel_bf16_matvec_coop(hipStream_t stream, const uint16_t* weights,
                                            const float* x, float* out, int32_t rows, int32_t cols);
// Unlike catalog::q4k_matvec_single, this declares the weights as const uint8_t*. A const void*
// from the catalog layer needs an explicit cast before it can be passed here.
KernelResult launch_kernel_q4k_matvec_single(hipStream_t stream, const uint8_t* weights,
                                             const float* x, float* out, int32_t rows,
                                             int32_t cols);
KernelResult launch_kernel_q4k_matvec_coop(hipStream_t stream, const uint8_t* weights,
                                           const float* x, float* out, int32_t rows, int32_t cols);
KernelResult launch_kernel_q5k_matvec_single(hipStream_t stream, const uint8_t* weights,
                                             const float* x, float* out, int32_t rows,
                                             int32_t cols);
KernelResult launch_kernel_q5k_matvec_coop(hipStream_t stream, const uint8_t* weights,
                                           const float* x, float* out, int32_t rows, int32_t cols);
KernelResult launch_kernel_q6k_matvec_single(hipStream_t stream, const uint8_t* weights,
                                             const float* x, float* out, int32_t rows,
                                             int32_t cols);
KernelResult launch_kernel_q6k_matvec_coop(hipStream_t stream, const uint8_t* weights,
                                           const float* x, float* out, int32_t rows, int32_t cols);
KernelResult launch_kernel_q8_0_matvec_coop(hipStream_t stream, const uint8_t* weights,
                                            const float* x, float* out, int32_t rows, int32_t cols);
KernelResult launch_kernel_f16_matvec_pair_coop(hipStream_t stream, const uint16_t* weights_a,
                                                const uint16_t* weights_b, const float* x,
                                                float* out_a, float* out_b, int32_t rows,
                                                int32_t cols);
// token_count follows rows and cols here too, matching catalog::f32_matvec_batch.
KernelResult launch_kernel_f32_matvec_batch(hipStream_t stream, const float* weights,
                                            const float* x, float* out, int32_t rows, int32_t cols,
                                            int32_t token_count);
KernelResult launch_kernel_f16_matvec_batch(hipStream_t stream, const uint16_t* weights,
                                            const float* x, float* out, int32_t rows, int32_t cols,
                                            int32_t token_count);
KernelResult launch_kernel_q8_matvec_batch(hipStream_t stream, const uint8_t* weights,
                                           const int8_t* input_quants, const float* input_scales,
                                           float* out, int32_t rows, int32_t cols,
                                           int32_t token_count);
// The weights narrow from const void* to const uint8_t*. input_quants and input_scales keep the
// types that catalog::q8_0_matvec_dp4a gives them.
KernelResult launch_kernel_q8_0_matvec_dp4a(hipStream_t stream, const uint8_t* weights,
                                            const int8_t* input_quants, const float* input_scales,
                                            float* out, int32_t rows, int32_t cols);
KernelResult launch_kernel_q8_0_matvec_dp4a_mw_4(hipStream_t stream, const uint8_t* weights,
                                                 const int8_t* input_quants,
                                                 const float* input_scales, float* out,
                                                 int32_t rows, int32_t cols);
// groups comes first, then rows and cols, matching catalog::q8_0_grouped_matvec_coop.
KernelResult launch_kernel_q8_0_grouped_matvec_coop(hipStream_t stream, const uint8_t* weights,
                                                    const float* x, float* out, int32_t groups,
                                                    int32_t rows, int32_t cols);

// Registered kernels that no operation launches.
KernelResult launch_kernel_q8_0_matvec_dp4a_mw_2(hipStream_t stream, const uint8_t* weights,
                                                 const int8_t* input_quants,
                                                 const float* input_scales, float* out,
                                                 int32_t rows, int32_t cols);
// Pairs two weight matrices over one quantized input, much as f16_matvec_pair_coop does for float
// input.
KernelResult launch_kernel_q8_0_matvec_pair_dp4a_mw_2(hipStream_t stream, const uint8_t* weights_a,
                                                      const uint8_t* weights_b,
                                                      const int8_t* input_quants,
                                                      const float* input_scales, float* out_a,
                                                      float* out_b, int32_t rows, int32_t cols);
// conv_state is a non-const float pointer, so the launch may write it as well as out. conv_weights
// stays read-only.
KernelResult launch_kernel_q8_0_matvec_dp4a_mw_2_conv4_silu(
    hipStream_t stream, const uint8_t* weights, const int8_t* input_quants,
    const float* input_scales, float* conv_state, const float* conv_weights, float* out,
    int32_t rows, int32_t cols);
// Takes two weight matrices, weights_beta and weights_alpha, over one quantized input plus a_log
// and dt_bias. It has two outputs, beta and g, instead of a single out.
KernelResult launch_kernel_q8_0_dual_matvec_gated_delta(
    hipStream_t stream, const uint8_t* weights_beta, const uint8_t* weights_alpha,
    const int8_t* input_quants, const float* input_scales, const float* a_log, const float* dt_bias,
    float* beta, float* g, int32_t rows, int32_t cols);
// Takes the input as x_q8k bytes (const uint8_t*), not as a float x or as int8 quants with
// separate scales.
KernelResult launch_kernel_q4k_q8k_matvec_dp4a(hipStream_t stream, const uint8_t* weights,
                                               const uint8_t* x_q8k, float* out, int32_t rows,
                                               int32_t cols);
// Same parameter list as launch_kernel_q4k_q8k_matvec_dp4a.
KernelResult launch_kernel_q6k_q8k_matvec_dp4a(hipStream_t stream, const uint8_t* weights,
                                               const uint8_t* x_q8k, float* out, int32_t rows,
                                               int32_t cols);

}  // namespace parvelin::kernels
