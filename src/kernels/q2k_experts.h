// Q2_K expert operations and the router activation. The Q2_K forms run experts stored in the
// 2-bit K-quant blocks: per selected expert on Q8_K rows (decode), grouped into tiles of 8
// expert-token pairs on Q8_K rows (prefill), or one expert over a run of its tokens on f32
// inputs. The router activation rewrites router logits in place with the routing score
// (kernels/router_score.h).
#pragma once

#include <cstdint>

#include "gpu/hip.h"
#include "kernels/kernel_error.h"

namespace parvelin::kernels {

// Rows of one Q2_K-by-Q8_K block (eight threads a row) and pairs or items of one tile.
inline constexpr int kQ2KRowsPerBlock = 32;
inline constexpr int kQ2KThreadsPerRow = 8;
inline constexpr int kQ2KTilePairs = 8;

namespace catalog {

KernelResult q2k_matvec_dp4a_experts(hipStream_t stream, const uint64_t* expert_table,
                                     const void* input, float* out, int32_t experts, int32_t rows,
                                     int32_t cols, uint64_t matrix_offset,
                                     int32_t per_expert_input);
KernelResult q2k_matvec_dp4a_grouped_8(hipStream_t stream, const uint64_t* expert_table,
                                       const void* input, const int32_t* token_index,
                                       const uint32_t* pair_counts, const uint32_t* pair_offsets,
                                       const uint32_t* tile_offsets, float* out, int32_t experts,
                                       int32_t tile_count, int32_t rows, int32_t cols,
                                       uint64_t matrix_offset, int32_t indexed_input);
KernelResult q2k_batch_indexed_8(hipStream_t stream, const void* expert_base,
                                 uint64_t matrix_offset, const float* input,
                                 const int32_t* token_index, float* out, int32_t rows, int32_t cols,
                                 int32_t item_count);
KernelResult q2k_batch_contig_8(hipStream_t stream, const void* expert_base, uint64_t matrix_offset,
                                const float* input, float* out, int32_t rows, int32_t cols,
                                int32_t item_count);
KernelResult router_act(hipStream_t stream, float* logits, int32_t experts);
KernelResult router_act_batch(hipStream_t stream, float* logits, int32_t experts,
                              int32_t token_count);

}  // namespace catalog

// Grid (ceil(rows / 32), experts), block (8, 32). per_expert_input 0: every expert reads Q8_K
// row 0; 1: expert e reads row e.
KernelResult launch_kernel_q2k_matvec_dp4a_experts(hipStream_t stream, const uint64_t* expert_table,
                                                   const void* input, float* out, int32_t experts,
                                                   int32_t rows, int32_t cols,
                                                   uint64_t matrix_offset,
                                                   int32_t per_expert_input);
// Grid (ceil(rows / 32), tile_count), block (8, 32). Pair p reads Q8_K row token_index[p]
// (indexed_input 1) or row p (0); out holds one row of `rows` values per pair.
KernelResult launch_kernel_q2k_matvec_dp4a_grouped_8(
    hipStream_t stream, const uint64_t* expert_table, const void* input, const int32_t* token_index,
    const uint32_t* pair_counts, const uint32_t* pair_offsets, const uint32_t* tile_offsets,
    float* out, int32_t experts, int32_t tile_count, int32_t rows, int32_t cols,
    uint64_t matrix_offset, int32_t indexed_input);
// Grid (ceil(rows / 2), ceil(item_count / 8)), block (32, 2): one wave a row, eight items a
// block, f32 inputs used as they are.
KernelResult launch_kernel_q2k_batch_indexed_8(hipStream_t stream, const void* expert_base,
                                               uint64_t matrix_offset, const float* input,
                                               const int32_t* token_index, float* out, int32_t rows,
                                               int32_t cols, int32_t item_count);
KernelResult launch_kernel_q2k_batch_contig_8(hipStream_t stream, const void* expert_base,
                                              uint64_t matrix_offset, const float* input,
                                              float* out, int32_t rows, int32_t cols,
                                              int32_t item_count);
// One thread per value, 256 a block.
KernelResult launch_kernel_router_act(hipStream_t stream, float* logits, int32_t experts);
KernelResult launch_kernel_router_act_batch(hipStream_t stream, float* logits, int32_t experts,
                                            int32_t token_count);

// Reached by no operation. Softmax over each of `row_count` rows of `experts` logits (experts
// at most 256), then the top_k largest: weights[row][j] and indices[row][j] for j in 0..top_k,
// largest first, lower index first on ties. probs (optional) receives the whole softmax row;
// selection_bias (optional, one per expert) is added to the probabilities for choosing only;
// selected_sums (optional) receives per row the sum of the chosen weights. One block per row.
// Arguments it cannot serve (experts outside 1..256, top_k outside 1..experts) launch nothing.
KernelResult launch_kernel_softmax_topk(hipStream_t stream, const float* logits, float* weights,
                                        int32_t* indices, float* probs, const float* selection_bias,
                                        float* selected_sums, int32_t experts, int32_t top_k,
                                        int32_t row_count);
// The same without bias and sums.
KernelResult launch_kernel_softmax_topk_basic(hipStream_t stream, const float* logits,
                                              float* weights, int32_t* indices, float* probs,
                                              int32_t experts, int32_t top_k, int32_t row_count);
// Reached by no operation. out[i] = pointers[index[i]] for i in 0..count, or 0 when index[i]
// lies outside 0..pointer_count.
KernelResult launch_kernel_gather_indexed_pointers(hipStream_t stream, const uint64_t* pointers,
                                                   const int32_t* index, uint64_t* out,
                                                   int32_t count, int32_t pointer_count);

}  // namespace parvelin::kernels
