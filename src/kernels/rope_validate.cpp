// Argument checks of the rotary embedding operations, in their fixed order.
#include "kernels/rope.h"

namespace parvelin::kernels {

// A rope dimension up to 2048 keeps the one-thread-per-pair blocks within 1024 threads.
KernelResult validate_rope_dimensions(int32_t vector_length, int32_t rope_dim) {
  // The checks run in a fixed order, so a call with several bad values always reports the first
  // one: length, then the sign of rope_dim, then the combined bound.
  if (vector_length <= 0) return input_error("RoPE head dimension must be positive");
  if (rope_dim <= 0) return input_error("RoPE dimension must be positive");
  // Example: with head_dim 128, rope_dim 64 or 128 passes; rope_dim 130 is larger than the vector
  // and 63 is odd, and both fail with the same message.
  if (rope_dim > 2048 || rope_dim > vector_length || rope_dim % 2 != 0) {
    return input_error("RoPE dimension must be even, no larger than the vector, and at most 2048");
  }
  return {};
}

namespace catalog {

namespace {

// Bounds the start of the span so that offset + rope_dim stays within head_dim; for example
// head_dim 192 and rope_dim 64 allow offsets 0..128.
KernelResult check_offset(int32_t head_dim, int32_t offset, int32_t rope_dim) {
  if (offset < 0 || offset > head_dim - rope_dim) {
    return input_error("RoPE offset exceeds vector stride");
  }
  return {};
}

}  // namespace

KernelResult rope_neox(hipStream_t stream, float* x, int32_t vector_count, int32_t head_dim,
                       int32_t offset, int32_t rope_dim, int32_t position, float base,
                       int32_t mode) {
  if (vector_count <= 0) return input_error("RoPE vector count must be positive");
  // The dimensions are checked before the offset, so by the time check_offset runs rope_dim is no
  // larger than head_dim and the bound head_dim - rope_dim is not negative.
  if (auto checked = validate_rope_dimensions(head_dim, rope_dim); !checked) return checked;
  if (auto checked = check_offset(head_dim, offset, rope_dim); !checked) return checked;
  // mode is forwarded as given; nothing here restricts its values.
  return launch_kernel_rope_neox(stream, x, vector_count, head_dim, offset, rope_dim, position,
                                 base, mode);
}

KernelResult rope_neox_batch(hipStream_t stream, float* x, int32_t row_stride, int32_t vector_count,
                             int32_t head_dim, int32_t offset, int32_t rope_dim,
                             int32_t start_position, int32_t tokens, float base, int32_t mode) {
  // Batch checks: row_stride first, then vector_count, then tokens, before the shared dimension
  // and offset checks.
  if (row_stride <= 0) return input_error("RoPE row stride must be positive");
  if (vector_count <= 0) return input_error("RoPE vector count must be positive");
  if (tokens <= 0) return input_error("token count must be positive");
  if (auto checked = validate_rope_dimensions(head_dim, rope_dim); !checked) return checked;
  if (auto checked = check_offset(head_dim, offset, rope_dim); !checked) return checked;
  return launch_kernel_rope_neox_batch(stream, x, row_stride, vector_count, head_dim, offset,
                                       rope_dim, start_position, tokens, base, mode);
}

KernelResult rope_tail(hipStream_t stream, float* x, int32_t rows, int32_t head_dim,
                       int32_t rope_dim, int32_t position, const YarnParams& yarn,
                       int32_t inverse) {
  // No offset check: the tail forms rotate the last rope_dim elements, whose start is fixed by
  // head_dim.
  if (rows <= 0) return input_error("RoPE row count must be positive");
  if (auto checked = validate_rope_dimensions(head_dim, rope_dim); !checked) return checked;
  // position is not checked; any int32 value reaches the launcher.
  return launch_kernel_rope_tail(stream, x, rows, head_dim, rope_dim, position, yarn, inverse);
}

KernelResult rope_tail_batch(hipStream_t stream, float* x, int32_t rows, int32_t head_dim,
                             int32_t rope_dim, int32_t start_position, int32_t tokens,
                             const YarnParams& yarn, int32_t inverse) {
  if (rows <= 0) return input_error("RoPE row count must be positive");
  if (tokens <= 0) return input_error("token count must be positive");
  if (auto checked = validate_rope_dimensions(head_dim, rope_dim); !checked) return checked;
  return launch_kernel_rope_tail_batch(stream, x, rows, head_dim, rope_dim, start_position, tokens,
                                       yarn, inverse);
}

KernelResult rope_tail_batch_stride(hipStream_t stream, float* x, int32_t heads, int32_t head_dim,
                                    int32_t rope_dim, int32_t start_position,
                                    int32_t position_stride, int32_t tokens, const YarnParams& yarn,
                                    int32_t inverse) {
  // heads plays the part that rows plays in the other tail forms.
  if (heads <= 0) return input_error("RoPE head count must be positive");
  if (tokens <= 0) return input_error("token count must be positive");
  if (auto checked = validate_rope_dimensions(head_dim, rope_dim); !checked) return checked;
  // start_position and position_stride pass on without any range check.
  return launch_kernel_rope_tail_batch_stride(stream, x, heads, head_dim, rope_dim, start_position,
                                              position_stride, tokens, yarn, inverse);
}

}  // namespace catalog

}  // namespace parvelin::kernels
