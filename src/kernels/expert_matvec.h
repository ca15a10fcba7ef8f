// Expert matrix-vector operations: one projection (gate, up or down) of every selected expert in
// one launch, the fused gate/up/SiLU form for experts whose gate and up types agree, and the
// fused gate/up/SiLU of a dense Q8_0 feed-forward block on a Q8-quantised input.
//
// An expert's matrices lie at byte offsets from its base address, read from a device table of
// 64-bit addresses (entry e for the e-th selected expert); matrix rows are rows of K-quant
// blocks. Output is experts vectors of `rows` values, expert e's at element e x rows.
#pragma once

#include <cstdint>

#include "gpu/hip.h"
#include "kernels/kernel_error.h"

namespace parvelin::kernels {

// Kind codes of expert_matvec: weight type and whether every expert reads the same input.
enum class ExpertMatvecKind : int32_t {
  Q4KShared = 0,
  Q4KPerExpert = 1,
  Q5KPerExpert = 2,
  Q6KShared = 3,
  Q6KPerExpert = 4,
};

// Fused gate/up weight types of expert_gate_up_silu (not the GGML type ids).
inline constexpr int32_t kFusedGateUpQ4K = 4;
inline constexpr int32_t kFusedGateUpQ6K = 6;

inline constexpr int32_t kMaxExpertRowsPerBlock = 32;

namespace catalog {

KernelResult expert_matvec(hipStream_t stream, int32_t kind, const uint64_t* expert_table,
                           const float* x, float* out, int32_t experts, int32_t rows, int32_t cols,
                           uint64_t matrix_offset, int32_t rows_per_block);
KernelResult expert_gate_up_silu(hipStream_t stream, int32_t fused_type,
                                 const uint64_t* expert_table, const float* x, float* out,
                                 int32_t experts, int32_t rows, int32_t cols, uint64_t gate_offset,
                                 uint64_t up_offset, int32_t rows_per_block);
KernelResult q8_0_gate_up_silu_dp4a_mw_4(hipStream_t stream, const void* gate_weights,
                                         const void* up_weights, const int8_t* input_quants,
                                         const float* input_scales, float* out, int32_t rows,
                                         int32_t cols);

}  // namespace catalog

// Grid (ceil(rows / rows_per_block), experts), block (32, rows_per_block): one wave per row. A
// kind outside the table launches nothing.
KernelResult launch_kernel_expert_matvec(hipStream_t stream, int32_t kind,
                                         const uint64_t* expert_table, const float* x, float* out,
                                         int32_t experts, int32_t rows, int32_t cols,
                                         uint64_t matrix_offset, int32_t rows_per_block);
// Q4_K kernel for fused type 4, Q6_K otherwise; geometry as launch_kernel_expert_matvec.
KernelResult launch_kernel_fused_gate_up_silu(hipStream_t stream, int32_t fused_type,
                                              const uint64_t* expert_table, const float* x,
                                              float* out, int32_t experts, int32_t rows,
                                              int32_t cols, uint64_t gate_offset,
                                              uint64_t up_offset, int32_t rows_per_block);
// Two rows a block, four waves a row.
KernelResult launch_kernel_q8_0_gate_up_silu_dp4a_mw_4(hipStream_t stream, const void* gate_weights,
                                                       const void* up_weights,
                                                       const int8_t* input_quants,
                                                       const float* input_scales, float* out,
                                                       int32_t rows, int32_t cols);

// Reached by no operation. The two-wave form of the dense fused gate/up: four rows a block.
KernelResult launch_kernel_q8_0_gate_up_silu_dp4a_mw_2(hipStream_t stream, const void* gate_weights,
                                                       const void* up_weights,
                                                       const int8_t* input_quants,
                                                       const float* input_scales, float* out,
                                                       int32_t rows, int32_t cols);
// Reached by no operation. Fused gate/up/SiLU of Q4_K experts on Q8_K input rows (cols / 256
// blocks a row): out[e x rows + r] = silu(G_e[r] . x) x (U_e[r] . x) with x the Q8_K row
// input_rows[e] (row 0 for every expert when input_rows is null). Eight rows a block, one wave
// each; grid (ceil(rows / 8), experts).
KernelResult launch_kernel_q4k_q8k_gate_up_silu_experts(hipStream_t stream,
                                                        const uint64_t* expert_table,
                                                        const void* input_q8k,
                                                        const int32_t* input_rows, float* out,
                                                        int32_t experts, int32_t rows, int32_t cols,
                                                        uint64_t gate_offset, uint64_t up_offset);
// Reached by no operation. Down projection of Q4_K experts summed over the experts: out[r] =
// sum_e D_e[r] . x_e with x_e the e-th Q8_K row of input_q8k. 128 rows a block of 256 threads,
// two threads a row.
KernelResult launch_kernel_q4k_q8k_down_sum_experts(hipStream_t stream,
                                                    const uint64_t* expert_table,
                                                    const void* input_q8k, float* out,
                                                    int32_t experts, int32_t rows, int32_t cols,
                                                    uint64_t matrix_offset);

}  // namespace parvelin::kernels
