// Argument checks of the compressed-attention state operations, in their fixed order.
#include "kernels/compressed_state.h"
#include "kernels/compressed_state_layout.h"

namespace parvelin::kernels::catalog {

namespace {

// Shared first checks of the four ratio-aware operations. Head dimension comes first, then ratio.
// Only 4 and 128 are accepted, so ratio 8 fails even with a valid head dimension.
KernelResult check_head_dim_and_ratio(int32_t head_dim, int32_t ratio) {
  if (head_dim <= 0) return input_error("compressed-state head dimension must be positive");
  if (ratio != kCompressedOverlapRatio && ratio != kCompressedWideRatio) {
    return input_error("compressed-state ratio must be 4 or 128");
  }
  return {};
}

}  // namespace

// The position gets only a lower bound. The slot is taken as position modulo the ratio, so any
// non-negative position maps to a valid slot.
KernelResult comp_store_one(hipStream_t stream, const float* value_row, const float* score_row,
                            float* state_values, float* state_scores,
                            const float* position_embedding, int32_t head_dim, int32_t ratio,
                            int32_t position) {
  if (auto checked = check_head_dim_and_ratio(head_dim, ratio); !checked) return checked;
  if (position < 0) return input_error("compressed-state position must be non-negative");
  return launch_kernel_comp_store_one(stream, value_row, score_row, state_values, state_scores,
                                      position_embedding, head_dim, ratio, position);
}

// Only head dimension and ratio are checked. Whether the state really holds a complete group is
// left to the caller.
KernelResult comp_pool_emit(hipStream_t stream, float* compressed_row, float* state_values,
                            float* state_scores, int32_t head_dim, int32_t ratio) {
  if (auto checked = check_head_dim_and_ratio(head_dim, ratio); !checked) return checked;
  return launch_kernel_comp_pool_emit(stream, compressed_row, state_values, state_scores, head_dim,
                                      ratio);
}

// Only width is checked, because this operation has no ratio or head dimension to validate.
KernelResult comp_shift_ratio4(hipStream_t stream, float* state_values, float* state_scores,
                               int32_t width) {
  if (width <= 0) return input_error("compressed-state width must be positive");
  return launch_kernel_comp_shift_ratio4(stream, state_values, state_scores, width);
}

KernelResult comp_prefill_pool_batch(hipStream_t stream, float* first_compressed_row,
                                     const float* batch_values, const float* batch_scores,
                                     float* state_values, float* state_scores,
                                     const float* position_embedding, int32_t head_dim,
                                     int32_t ratio, int32_t start_position, int32_t row_count,
                                     int32_t replay) {
  // Checks run in a fixed order: head dimension and ratio, then row count, then start position and
  // replay flag together.
  if (auto checked = check_head_dim_and_ratio(head_dim, ratio); !checked) return checked;
  if (row_count <= 0) return input_error("compressed-state row count must be positive");
  // Replay is a strict 0/1 flag, so a value such as 2 is rejected rather than treated as true. A
  // negative start shares this message.
  if (start_position < 0 || (replay != 0 && replay != 1)) {
    return input_error("invalid compressed-state prefill position or replay flag");
  }
  return launch_kernel_comp_prefill_pool_batch(
      stream, first_compressed_row, batch_values, batch_scores, state_values, state_scores,
      position_embedding, head_dim, ratio, start_position, row_count, replay);
}

KernelResult comp_state_from_batch(hipStream_t stream, float* state_values, float* state_scores,
                                   const float* batch_values, const float* batch_scores,
                                   const float* position_embedding, int32_t head_dim, int32_t ratio,
                                   int32_t start_position, int32_t token_count) {
  if (auto checked = check_head_dim_and_ratio(head_dim, ratio); !checked) return checked;
  // The batch must hold at least one full group. Ratio 4 needs at least 4 tokens and ratio 128 at
  // least 128, so 3 tokens at ratio 4 fail. A negative start shares this message.
  if (start_position < 0 || token_count < ratio) {
    return input_error("compressed-state batch must contain at least one full ratio");
  }
  return launch_kernel_comp_state_from_batch(stream, state_values, state_scores, batch_values,
                                             batch_scores, position_embedding, head_dim, ratio,
                                             start_position, token_count);
}

}  // namespace parvelin::kernels::catalog
