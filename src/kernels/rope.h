// Rotary position embedding operations (in place on f32 query/key vectors): the plain forms with
// a span offset and a pairing mode, and the tail forms with YaRN scaling and an inverse mode.
#pragma once

#include <cstdint>

#include "gpu/hip.h"
#include "kernels/kernel_error.h"

namespace parvelin::kernels {

// The YaRN parameters of the tail forms, in their argument order.
struct YarnParams {
  // The flat entries fill this struct by brace initialisation in declaration order, so moving a
  // float field would silently swap values.
  uint64_t trained_context;
  float base, freq_scale, ext_factor, mag_factor, beta_fast, beta_slow;
};

// The check every rotary validator shares: vector length, then rope dimension.
KernelResult validate_rope_dimensions(int32_t vector_length, int32_t rope_dim);

namespace catalog {

// Checks vector_count, then head_dim and rope_dim through validate_rope_dimensions, then that
// offset lies in 0..head_dim - rope_dim, and only then calls launch_kernel_rope_neox; position,
// base and mode pass on unchecked.
KernelResult rope_neox(hipStream_t stream, float* x, int32_t vector_count, int32_t head_dim,
                       int32_t offset, int32_t rope_dim, int32_t position, float base,
                       int32_t mode);
// Batch form: row_stride, vector_count and tokens must each be positive, checked in that order
// before the dimension and offset checks; start_position is not checked.
KernelResult rope_neox_batch(hipStream_t stream, float* x, int32_t row_stride, int32_t vector_count,
                             int32_t head_dim, int32_t offset, int32_t rope_dim,
                             int32_t start_position, int32_t tokens, float base, int32_t mode);
// Tail form: there is no offset argument, because it rotates the last rope_dim elements of each
// row; rows must be positive and the dimensions valid.
KernelResult rope_tail(hipStream_t stream, float* x, int32_t rows, int32_t head_dim,
                       int32_t rope_dim, int32_t position, const YarnParams& yarn, int32_t inverse);
KernelResult rope_tail_batch(hipStream_t stream, float* x, int32_t rows, int32_t head_dim,
                             int32_t rope_dim, int32_t start_position, int32_t tokens,
                             const YarnParams& yarn, int32_t inverse);
// Per-head batch form: heads and tokens must be positive; start_position and position_stride reach
// the launcher unchecked.
KernelResult rope_tail_batch_stride(hipStream_t stream, float* x, int32_t heads, int32_t head_dim,
                                    int32_t rope_dim, int32_t start_position,
                                    int32_t position_stride, int32_t tokens, const YarnParams& yarn,
                                    int32_t inverse);

}  // namespace catalog

// The launchers are what the catalog functions above call once their checks pass.
KernelResult launch_kernel_rope_neox(hipStream_t stream, float* x, int32_t vector_count,
                                     int32_t head_dim, int32_t offset, int32_t rope_dim,
                                     int32_t position, float base, int32_t mode);
KernelResult launch_kernel_rope_neox_batch(hipStream_t stream, float* x, int32_t row_stride,
                                           int32_t vector_count, int32_t head_dim, int32_t offset,
                                           int32_t rope_dim, int32_t start_position, int32_t tokens,
                                           float base, int32_t mode);
KernelResult launch_kernel_rope_tail(hipStream_t stream, float* x, int32_t rows, int32_t head_dim,
                                     int32_t rope_dim, int32_t position, const YarnParams& yarn,
                                     int32_t inverse);
KernelResult launch_kernel_rope_tail_batch(hipStream_t stream, float* x, int32_t rows,
                                           int32_t head_dim, int32_t rope_dim,
                                           int32_t start_position, int32_t tokens,
                                           const YarnParams& yarn, int32_t inverse);
KernelResult launch_kernel_rope_tail_batch_stride(hipStream_t stream, float* x, int32_t heads,
                                                  int32_t head_dim, int32_t rope_dim,
                                                  int32_t start_position, int32_t position_stride,
                                                  int32_t tokens, const YarnParams& yarn,
                                                  int32_t inverse);

}  // namespace parvelin::kernels
