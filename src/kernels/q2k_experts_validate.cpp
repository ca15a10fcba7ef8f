// Argument checks of the Q2_K expert and router operations, in their fixed order.
#include "kernels/q2k_experts.h"

namespace parvelin::kernels::catalog {

namespace {

// Flags hold 0 or 1; the unsigned comparison rejects negative values too.
bool flag_valid(int32_t flag) { return static_cast<uint32_t>(flag) <= 1u; }

// The checks run in this order: rows, then item_count, then cols. cols must be a positive multiple
// of 256 so that each row holds whole 256-element Q2_K blocks. For example, 512 passes, while 384
// and 0 both fail with the multiple-of-256 message.
KernelResult check_batch(int32_t rows, int32_t cols, int32_t item_count) {
  if (rows <= 0) return input_error("kernel dimension must be positive");
  if (item_count <= 0) return input_error("token count must be positive");
  if (cols <= 0 || cols % 256 != 0) {
    return input_error("batched Q2_K input dimension must be a positive multiple of 256");
  }
  return {};
}

}  // namespace

// The checks run in this order: expert count, rows, the sign of cols, its multiple of 256, then
// the flag. expert_table, input, out and matrix_offset reach the launcher unchecked.
KernelResult q2k_matvec_dp4a_experts(hipStream_t stream, const uint64_t* expert_table,
                                     const void* input, float* out, int32_t experts, int32_t rows,
                                     int32_t cols, uint64_t matrix_offset,
                                     int32_t per_expert_input) {
  if (experts <= 0) return input_error("expert count must be positive");
  if (rows <= 0) return input_error("kernel dimension must be positive");
  if (cols <= 0) return input_error("token count must be positive");
  // Non-positive cols has already been caught above with its own message. So only positive values
  // such as 384 get the multiple-of-256 message.
  if (cols % 256 != 0) {
    return input_error("Q2_K expert input dimension must be a positive multiple of 256");
  }
  // With a flag of 0, every expert reads Q8_K row 0. With a flag of 1, expert e reads row e. The
  // unsigned comparison in flag_valid turns -1 into a large value, so negatives fail here too.
  if (!flag_valid(per_expert_input)) {
    return input_error("Q2_K per-expert-input flag must be zero or one");
  }
  return launch_kernel_q2k_matvec_dp4a_experts(stream, expert_table, input, out, experts, rows,
                                               cols, matrix_offset, per_expert_input);
}

KernelResult q2k_matvec_dp4a_grouped_8(hipStream_t stream, const uint64_t* expert_table,
                                       const void* input, const int32_t* token_index,
                                       const uint32_t* pair_counts, const uint32_t* pair_offsets,
                                       const uint32_t* tile_offsets, float* out, int32_t experts,
                                       int32_t tile_count, int32_t rows, int32_t cols,
                                       uint64_t matrix_offset, int32_t indexed_input) {
  if (experts <= 0) return input_error("grouped Q2_K expert count must be positive");
  // tile_count becomes the second grid dimension of the launch, one tile of up to eight
  // expert-token pairs each. Zero or negative values are refused before launching.
  if (tile_count <= 0) return input_error("grouped Q2_K tile count must be positive");
  if (rows <= 0) return input_error("kernel dimension must be positive");
  if (cols <= 0) return input_error("token count must be positive");
  if (cols % 256 != 0) {
    return input_error("grouped Q2_K input dimension must be a positive multiple of 256");
  }
  // With indexed_input 1, pair p reads Q8_K row token_index[p]. With 0, it reads row p. Any other
  // value, including negatives, stops here.
  if (!flag_valid(indexed_input)) {
    return input_error("grouped Q2_K indexed-input flag must be zero or one");
  }
  return launch_kernel_q2k_matvec_dp4a_grouped_8(
      stream, expert_table, input, token_index, pair_counts, pair_offsets, tile_offsets, out,
      experts, tile_count, rows, cols, matrix_offset, indexed_input);
}

KernelResult q2k_batch_indexed_8(hipStream_t stream, const void* expert_base,
                                 uint64_t matrix_offset, const float* input,
                                 const int32_t* token_index, float* out, int32_t rows, int32_t cols,
                                 int32_t item_count) {
  // Both f32 batch forms share check_batch, so they refuse the same arguments with the same
  // messages. token_index and the other pointers are not inspected.
  if (auto checked = check_batch(rows, cols, item_count); !checked) return checked;
  return launch_kernel_q2k_batch_indexed_8(stream, expert_base, matrix_offset, input, token_index,
                                           out, rows, cols, item_count);
}

KernelResult q2k_batch_contig_8(hipStream_t stream, const void* expert_base, uint64_t matrix_offset,
                                const float* input, float* out, int32_t rows, int32_t cols,
                                int32_t item_count) {
  if (auto checked = check_batch(rows, cols, item_count); !checked) return checked;
  return launch_kernel_q2k_batch_contig_8(stream, expert_base, matrix_offset, input, out, rows,
                                          cols, item_count);
}

KernelResult router_act(hipStream_t stream, float* logits, int32_t experts) {
  // Only the expert count is checked for a single row.
  if (experts <= 0) return input_error("router dimension must be positive");
  return launch_kernel_router_act(stream, logits, experts);
}

KernelResult router_act_batch(hipStream_t stream, float* logits, int32_t experts,
                              int32_t token_count) {
  // The batched form checks experts first, then token_count. So experts = 0 with token_count = 0
  // reports only the dimension message.
  if (experts <= 0) return input_error("kernel dimension must be positive");
  if (token_count <= 0) return input_error("token count must be positive");
  return launch_kernel_router_act_batch(stream, logits, experts, token_count);
}

}  // namespace parvelin::kernels::catalog
