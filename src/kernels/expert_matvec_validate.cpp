// Argument checks of the expert matrix-vector operations, in their fixed order.
#include "kernels/expert_matvec.h"

namespace parvelin::kernels::catalog {

namespace {

bool rows_per_block_valid(int32_t rows_per_block) {
  // The upper bound of 32 caps the block at 32 x 32 = 1024 threads, given the (32, rows_per_block)
  // block shape of the launcher.
  return rows_per_block >= 1 && rows_per_block <= kMaxExpertRowsPerBlock;
}

// Tests run in the order experts, rows, cols, then the 256 multiple. cols_message lets each caller
// name its own operation in the last error only.
KernelResult check_expert_shape(int32_t experts, int32_t rows, int32_t cols,
                                const char* cols_message) {
  if (experts <= 0) return input_error("expert count must be positive");
  if (rows <= 0) return input_error("kernel dimension must be positive");
  if (cols <= 0) return input_error("token count must be positive");
  // Unlike the dequant checks, the 256 here is written as a literal rather than taken from
  // kSuperBlock.
  if (cols % 256 != 0) return input_error(cols_message);
  return {};
}

}  // namespace

KernelResult expert_matvec(hipStream_t stream, int32_t kind, const uint64_t* expert_table,
                           const float* x, float* out, int32_t experts, int32_t rows, int32_t cols,
                           uint64_t matrix_offset, int32_t rows_per_block) {
  // 0 to 4 are exactly the five ExpertMatvecKind codes. Kind and rows_per_block share one message
  // and are tested before any shape argument.
  if (kind < 0 || kind > 4 || !rows_per_block_valid(rows_per_block)) {
    return input_error("invalid expert matvec kind or rows per block");
  }
  // Example: experts 8, rows 2048, cols 7168 passes, since 7168 = 28 x 256.
  if (auto checked = check_expert_shape(
          experts, rows, cols, "expert matvec input dimension must be a positive multiple of 256");
      !checked) {
    return checked;
  }
  return launch_kernel_expert_matvec(stream, kind, expert_table, x, out, experts, rows, cols,
                                     matrix_offset, rows_per_block);
}

KernelResult expert_gate_up_silu(hipStream_t stream, int32_t fused_type,
                                 const uint64_t* expert_table, const float* x, float* out,
                                 int32_t experts, int32_t rows, int32_t cols, uint64_t gate_offset,
                                 uint64_t up_offset, int32_t rows_per_block) {
  // Only the codes 4 and 6 are accepted. These are the fused codes, not GGML type ids.
  if ((fused_type != kFusedGateUpQ4K && fused_type != kFusedGateUpQ6K) ||
      !rows_per_block_valid(rows_per_block)) {
    return input_error("invalid fused expert type or rows per block");
  }
  if (auto checked = check_expert_shape(
          experts, rows, cols, "expert gate/up input dimension must be a positive multiple of 256");
      !checked) {
    return checked;
  }
  // Strictly after: equal offsets such as 0 and 0 are rejected along with a smaller up offset.
  if (up_offset <= gate_offset) {
    return input_error("expert up-weight offset must follow the gate weight");
  }
  return launch_kernel_fused_gate_up_silu(stream, fused_type, expert_table, x, out, experts, rows,
                                          cols, gate_offset, up_offset, rows_per_block);
}

KernelResult q8_0_gate_up_silu_dp4a_mw_4(hipStream_t stream, const void* gate_weights,
                                         const void* up_weights, const int8_t* input_quants,
                                         const float* input_scales, float* out, int32_t rows,
                                         int32_t cols) {
  // rows has no block-multiple requirement; only cols must be whole groups of 32.
  if (rows <= 0) return input_error("kernel dimension must be positive");
  if (cols <= 0) return input_error("token count must be positive");
  // Example: cols 4096 passes as 128 groups of 32, and cols 4100 fails.
  if (cols % 32 != 0) {
    return input_error("fused multi-warp Q8_0 dimension must be a positive multiple of 32");
  }
  return launch_kernel_q8_0_gate_up_silu_dp4a_mw_4(stream, gate_weights, up_weights, input_quants,
                                                   input_scales, out, rows, cols);
}

}  // namespace parvelin::kernels::catalog
