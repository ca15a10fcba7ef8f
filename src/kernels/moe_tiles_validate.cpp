// Argument checks of the MoE pair and tile operations. The tile steps test all their scalars
// together and report any bad one with the same message.
#include <cmath>

#include "kernels/moe_tiles.h"

namespace parvelin::kernels::catalog {

namespace {
// Reinterprets an untyped buffer as const uint8_t* for the launchers. Only the pointer type
// changes, not the data.
auto bytes(const void* p) { return static_cast<const uint8_t*>(p); }
}  // namespace

KernelResult moe_count_pairs(hipStream_t stream, uint32_t* counts, const int32_t* selected,
                             uint32_t pair_count) {
  // pair_count is unsigned, so zero is the only value this test can reject.
  if (pair_count == 0) return input_error("MoE pair count must be positive");
  return launch_kernel_moe_count_pairs(stream, counts, selected, pair_count);
}

KernelResult moe_prefix_pairs(hipStream_t stream, uint32_t* offsets, uint32_t* cursors,
                              const uint32_t* counts) {
  // There is nothing to validate because the call has no scalars; the launch result is returned
  // directly.
  return launch_kernel_moe_prefix_pairs(stream, offsets, cursors, counts);
}

KernelResult moe_scatter_pairs(hipStream_t stream, uint32_t* sorted, uint32_t* cursors,
                               const int32_t* selected, uint32_t pair_count) {
  // Same test and message as moe_count_pairs, so both pair steps reject the same zero count.
  if (pair_count == 0) return input_error("MoE pair count must be positive");
  return launch_kernel_moe_scatter_pairs(stream, sorted, cursors, selected, pair_count);
}

KernelResult moe_build_tiles(hipStream_t stream, uint32_t* tile_count, uint32_t* tile_ids,
                             uint32_t* tile_starts, const uint32_t* counts, uint32_t tile_size) {
  // Only zero is rejected; any positive tile size reaches the launcher.
  if (tile_size == 0) return input_error("MoE tile size must be positive");
  return launch_kernel_moe_build_tiles(stream, tile_count, tile_ids, tile_starts, counts,
                                       tile_size);
}

KernelResult moe_gate_up_tile8_q4k(
    hipStream_t stream, float* activations, const uint64_t* expert_table, const void* token_input,
    const uint32_t* sorted, float activation_parameter, const uint32_t* offsets,
    const uint32_t* counts, const uint32_t* tile_count, const uint32_t* tile_ids,
    const uint32_t* tile_starts, const float* scores, uint64_t up_offset, uint32_t blocks_per_row,
    uint32_t intermediate_size, uint32_t top_k, uint32_t tile_bound) {
  // Besides the zero tests, std::isfinite rejects NaN and ±infinity in activation_parameter. For
  // example, top_k = 0 with everything else valid and activation_parameter = NaN with all sizes
  // valid both return this one message.
  if (up_offset == 0 || blocks_per_row == 0 || intermediate_size == 0 || top_k == 0 ||
      tile_bound == 0 || !std::isfinite(activation_parameter)) {
    return input_error("invalid Q4_K MoE gate/up launch dimensions");
  }
  // Only token_input changes type, through bytes(); every other argument keeps its position.
  return launch_kernel_moe_gate_up_tile8_q4k(stream, activations, expert_table, bytes(token_input),
                                             sorted, activation_parameter, offsets, counts,
                                             tile_count, tile_ids, tile_starts, scores, up_offset,
                                             blocks_per_row, intermediate_size, top_k, tile_bound);
}

KernelResult moe_down_tile8_q4k_atomic(hipStream_t stream, float* token_output,
                                       const uint64_t* expert_table, const void* pair_activations,
                                       const uint32_t* sorted, const uint32_t* offsets,
                                       const uint32_t* counts, const uint32_t* tile_count,
                                       const uint32_t* tile_ids, const uint32_t* tile_starts,
                                       uint64_t down_offset, uint32_t blocks_per_row,
                                       uint32_t embedding_size, uint32_t top_k,
                                       uint32_t tile_bound) {
  // No float scalar exists for the down step, so only the five unsigned values are tested against
  // zero.
  if (down_offset == 0 || blocks_per_row == 0 || embedding_size == 0 || top_k == 0 ||
      tile_bound == 0) {
    return input_error("invalid Q4_K MoE down launch dimensions");
  }
  // pair_activations becomes a byte pointer, just as token_input does in gate/up.
  return launch_kernel_moe_down_tile8_q4k_atomic(stream, token_output, expert_table,
                                                 bytes(pair_activations), sorted, offsets, counts,
                                                 tile_count, tile_ids, tile_starts, down_offset,
                                                 blocks_per_row, embedding_size, top_k, tile_bound);
}

KernelResult moe_scatter_down(hipStream_t stream, float* token_output, const float* pair_results,
                              const int32_t* pair_tokens, const float* pair_weights, int32_t width,
                              int32_t pair_count) {
  // width is tested before pair_count, so width = 0 with pair_count = 0 reports only the dimension
  // message.
  if (width <= 0) return input_error("kernel dimension must be positive");
  // The count is signed here, so negative counts are rejected too, unlike the unsigned pair counts
  // above.
  if (pair_count <= 0) return input_error("token count must be positive");
  return launch_kernel_moe_scatter_down(stream, token_output, pair_results, pair_tokens,
                                        pair_weights, width, pair_count);
}

}  // namespace parvelin::kernels::catalog
