// Normalisation operations on f32 rows: RMS norm with and without weight, over a row prefix, per
// attention head, and layer norm. Validators check the integer arguments in their fixed order.
#pragma once

#include <cstdint>

#include "gpu/hip.h"
#include "kernels/kernel_error.h"

namespace parvelin::kernels {

namespace catalog {

// Single-row forms take n alone; the batch forms add rows right after n.
KernelResult rms_norm(hipStream_t stream, const float* x, const float* weight, float* out,
                      int32_t n, float eps);
// rms_norm_batch and rms_norm_w_batch share one signature and argument order, so a call to the
// wrong one compiles; only the name selects the operation.
KernelResult rms_norm_batch(hipStream_t stream, const float* x, const float* weight, float* out,
                            int32_t n, int32_t rows, float eps);
KernelResult rms_norm_w_batch(hipStream_t stream, const float* x, const float* weight, float* out,
                              int32_t n, int32_t rows, float eps);
// The no-weight forms put out before x, the reverse of rms_norm. A swapped call still compiles
// whenever the caller's x is a non-const float*.
KernelResult rms_norm_nw(hipStream_t stream, float* out, const float* x, int32_t n, float eps);
KernelResult rms_norm_nw_batch(hipStream_t stream, float* out, const float* x, int32_t n,
                               int32_t rows, float eps);
// x is the only writable float buffer and there is no out, so results go back into x. row_stride
// sits between x and weight, apart from n and rows.
KernelResult rms_prefix_batch(hipStream_t stream, float* x, int32_t row_stride, const float* weight,
                              int32_t n, int32_t rows, float eps);
// weight and bias are both const float*, so swapping them compiles. The batch form drops out and
// writes into x.
KernelResult layer_norm(hipStream_t stream, const float* x, const float* weight, const float* bias,
                        float* out, int32_t n, float eps);
KernelResult layer_norm_batch(hipStream_t stream, float* x, const float* weight, const float* bias,
                              int32_t n, int32_t rows, float eps);
// Works in place on x with no weight. The batch form adds tokens after head_dim, so all three
// sizes are int32_t and positional.
KernelResult per_head_rms_nw(hipStream_t stream, float* x, int32_t heads, int32_t head_dim,
                             float eps);
KernelResult per_head_rms_nw_batch(hipStream_t stream, float* x, int32_t heads, int32_t head_dim,
                                   int32_t tokens, float eps);

}  // namespace catalog

// Each launcher takes its catalog function's arguments in the same order and types, so a validator
// can forward them unchanged.
KernelResult launch_kernel_rms_norm(hipStream_t stream, const float* x, const float* weight,
                                    float* out, int32_t n, float eps);
KernelResult launch_kernel_rms_norm_batch(hipStream_t stream, const float* x, const float* weight,
                                          float* out, int32_t n, int32_t rows, float eps);
KernelResult launch_kernel_rms_norm_w_batch(hipStream_t stream, const float* x, const float* weight,
                                            float* out, int32_t n, int32_t rows, float eps);
// Keeps the out-before-x order of rms_norm_nw.
KernelResult launch_kernel_rms_norm_nw(hipStream_t stream, float* out, const float* x, int32_t n,
                                       float eps);
KernelResult launch_kernel_rms_norm_nw_batch(hipStream_t stream, float* out, const float* x,
                                             int32_t n, int32_t rows, float eps);
// Same in-place form and argument order as rms_prefix_batch.
KernelResult launch_kernel_rms_prefix_batch(hipStream_t stream, float* x, int32_t row_stride,
                                            const float* weight, int32_t n, int32_t rows,
                                            float eps);
KernelResult launch_kernel_layer_norm(hipStream_t stream, const float* x, const float* weight,
                                      const float* bias, float* out, int32_t n, float eps);
KernelResult launch_kernel_layer_norm_batch(hipStream_t stream, float* x, const float* weight,
                                            const float* bias, int32_t n, int32_t rows, float eps);
KernelResult launch_kernel_per_head_rms_nw(hipStream_t stream, float* x, int32_t heads,
                                           int32_t head_dim, float eps);
// The heads, head_dim, tokens order must match per_head_rms_nw_batch, since any swap among them
// compiles.
KernelResult launch_kernel_per_head_rms_nw_batch(hipStream_t stream, float* x, int32_t heads,
                                                 int32_t head_dim, int32_t tokens, float eps);
// Reached by no operation: the gated output norm of a recurrent layer, one block per row:
// out[r][i] = x[r][i] / rms(x[r]) * weight[i] * silu(gate[r][i]) over rows of `width` values.
KernelResult launch_kernel_rms_norm_silu_gate(hipStream_t stream, float* out, const float* x,
                                              const float* weight, const float* gate, int32_t rows,
                                              int32_t width, float eps);

}  // namespace parvelin::kernels
