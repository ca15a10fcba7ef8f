// Elementwise and activation operations on f32 vectors: validators (one per operation, checking
// the integer arguments in their fixed order) and launchers (one per kernel).
#pragma once

#include <cstdint>

#include "gpu/hip.h"
#include "kernels/kernel_error.h"

namespace parvelin::kernels {

namespace catalog {

// Each catalog form validates its integer arguments and then calls the launch_kernel_ function of
// the same name. gate is the only writable vector here.
KernelResult silu_mul(hipStream_t stream, float* gate, const float* up, int32_t n);
// The batched form covers tokens rows of n values each, and both counts must be positive.
KernelResult silu_mul_batch(hipStream_t stream, float* gate, const float* up, int32_t n,
                            int32_t tokens);
KernelResult vec_add(hipStream_t stream, float* out, const float* a, const float* b, int32_t n);
KernelResult vec_add_batch(hipStream_t stream, float* out, const float* a, const float* b,
                           int32_t n, int32_t tokens);
// Same arguments and same checks as vec_add_batch. Only the launcher differs.
KernelResult vec_add_batch_flat(hipStream_t stream, float* out, const float* a, const float* b,
                                int32_t n, int32_t tokens);
// y is the one writable buffer and x stays const, so the update lands in y; scale is not
// validated.
KernelResult vec_scaled_add_inplace(hipStream_t stream, float* y, const float* x, float scale,
                                    int32_t n);
// n is the vector width and count the number of experts. out is the only writable buffer.
KernelResult weighted_sum(hipStream_t stream, const float* expert_outputs, const float* weights,
                          float* out, int32_t n, int32_t count);
// Works in place on x, the only buffer it receives.
KernelResult sigmoid(hipStream_t stream, float* x, int32_t n);
KernelResult sigmoid_mul(hipStream_t stream, float* x, const float* gate, int32_t n);

}  // namespace catalog

// The launchers do no argument checks of their own and are meant to be reached through the catalog
// validators above.
KernelResult launch_kernel_silu_mul(hipStream_t stream, float* gate, const float* up, int32_t n);
KernelResult launch_kernel_silu_mul_batch(hipStream_t stream, float* gate, const float* up,
                                          int32_t n, int32_t tokens);
KernelResult launch_kernel_vec_add(hipStream_t stream, float* out, const float* a, const float* b,
                                   int32_t n);
KernelResult launch_kernel_vec_add_batch(hipStream_t stream, float* out, const float* a,
                                         const float* b, int32_t n, int32_t tokens);
KernelResult launch_kernel_vec_add_batch_flat(hipStream_t stream, float* out, const float* a,
                                              const float* b, int32_t n, int32_t tokens);
KernelResult launch_kernel_vec_scaled_add_inplace(hipStream_t stream, float* y, const float* x,
                                                  float scale, int32_t n);
KernelResult launch_kernel_weighted_sum(hipStream_t stream, const float* expert_outputs,
                                        const float* weights, float* out, int32_t n, int32_t count);
KernelResult launch_kernel_sigmoid(hipStream_t stream, float* x, int32_t n);
// Same geometry as the catalog sigmoid_mul: x is written and gate is read.
KernelResult launch_kernel_sigmoid_mul(hipStream_t stream, float* x, const float* gate, int32_t n);
// Reached by no operation: x[i] *= sigmoid(gate[0]), the gating of a vector by one logit (as a
// shared expert's output is gated by its scalar gate).
KernelResult launch_kernel_sigmoid_scalar_mul(hipStream_t stream, float* x, const float* gate,
                                              int32_t n);

}  // namespace parvelin::kernels
