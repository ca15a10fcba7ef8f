// MoE pair and tile operations: validators, and launchers (stream first, then the operation's
// arguments) that return the launch's own result.
#pragma once

#include <cstdint>

#include "gpu/hip.h"
#include "kernels/kernel_error.h"

namespace parvelin::kernels {

namespace catalog {

// The validator rejects pair_count 0. counts is this step's only writable array, and
// moe_prefix_pairs and moe_build_tiles take it as a const input, so this step must run before them
// on the stream.
KernelResult moe_count_pairs(hipStream_t stream, uint32_t* counts, const int32_t* selected,
                             uint32_t pair_count);
// Takes no scalars, so its validator forwards straight to the launcher. cursors is writable here
// and is passed on, still writable, to moe_scatter_pairs.
KernelResult moe_prefix_pairs(hipStream_t stream, uint32_t* offsets, uint32_t* cursors,
                              const uint32_t* counts);
// The validator rejects pair_count 0. sorted is written here and is taken as a const input by both
// tile kernels and their launchers.
KernelResult moe_scatter_pairs(hipStream_t stream, uint32_t* sorted, uint32_t* cursors,
                               const int32_t* selected, uint32_t pair_count);
// The validator rejects tile_size 0. The three writable tile arrays become const inputs of the
// gate/up and down tile steps.
KernelResult moe_build_tiles(hipStream_t stream, uint32_t* tile_count, uint32_t* tile_ids,
                             uint32_t* tile_starts, const uint32_t* counts, uint32_t tile_size);
// The validator turns token_input into a byte pointer for the launcher. activations is the one
// writable buffer, and activation_parameter must be finite.
KernelResult moe_gate_up_tile8_q4k(hipStream_t stream, float* activations,
                                   const uint64_t* expert_table, const void* token_input,
                                   const uint32_t* sorted, float activation_parameter,
                                   const uint32_t* offsets, const uint32_t* counts,
                                   const uint32_t* tile_count, const uint32_t* tile_ids,
                                   const uint32_t* tile_starts, const float* scores,
                                   uint64_t up_offset, uint32_t blocks_per_row,
                                   uint32_t intermediate_size, uint32_t top_k, uint32_t tile_bound);
// Has the same zero tests as gate/up, with down_offset and embedding_size in place of up_offset
// and intermediate_size. There is no float scalar, so there is no finiteness test.
KernelResult moe_down_tile8_q4k_atomic(hipStream_t stream, float* token_output,
                                       const uint64_t* expert_table, const void* pair_activations,
                                       const uint32_t* sorted, const uint32_t* offsets,
                                       const uint32_t* counts, const uint32_t* tile_count,
                                       const uint32_t* tile_ids, const uint32_t* tile_starts,
                                       uint64_t down_offset, uint32_t blocks_per_row,
                                       uint32_t embedding_size, uint32_t top_k,
                                       uint32_t tile_bound);
// The validator rejects width <= 0 first and then pair_count <= 0. Both are signed here, unlike
// the unsigned pair counts of the other steps.
KernelResult moe_scatter_down(hipStream_t stream, float* token_output, const float* pair_results,
                              const int32_t* pair_tokens, const float* pair_weights, int32_t width,
                              int32_t pair_count);

}  // namespace catalog

// Expert ids index tables of this many entries; count, offset and cursor arrays hold one more.
inline constexpr int kMoeExperts = 256;

// Launchers follow the validators' argument order, but take int for selected and const uint8_t*
// where the catalog side takes an untyped buffer.
KernelResult launch_kernel_moe_count_pairs(hipStream_t stream, uint32_t* counts,
                                           const int* selected, uint32_t pair_count);
KernelResult launch_kernel_moe_prefix_pairs(hipStream_t stream, uint32_t* offsets,
                                            uint32_t* cursors, const uint32_t* counts);
// Same argument order as moe_scatter_pairs. The caller gets the launch result unchanged.
KernelResult launch_kernel_moe_scatter_pairs(hipStream_t stream, uint32_t* sorted,
                                             uint32_t* cursors, const int* selected,
                                             uint32_t pair_count);
KernelResult launch_kernel_moe_build_tiles(hipStream_t stream, uint32_t* tile_count,
                                           uint32_t* tile_ids, uint32_t* tile_starts,
                                           const uint32_t* counts, uint32_t tile_size);
// table, tokens, blocks and intermediate sit in the positions of the catalog's expert_table,
// token_input, blocks_per_row and intermediate_size.
KernelResult launch_kernel_moe_gate_up_tile8_q4k(
    hipStream_t stream, float* activations, const uint64_t* table, const uint8_t* tokens,
    const uint32_t* sorted, float activation_parameter, const uint32_t* offsets,
    const uint32_t* counts, const uint32_t* tile_count, const uint32_t* tile_ids,
    const uint32_t* tile_starts, const float* scores, uint64_t up_offset, uint32_t blocks,
    uint32_t intermediate, uint32_t top_k, uint32_t tile_bound);
// Has exactly the signature of the gate/up launcher, so the compiler cannot catch a call to the
// wrong one; only the name selects the kernel.
KernelResult launch_kernel_moe_up_silu_tile8_q4k(
    hipStream_t stream, float* activations, const uint64_t* table, const uint8_t* tokens,
    const uint32_t* sorted, float activation_parameter, const uint32_t* offsets,
    const uint32_t* counts, const uint32_t* tile_count, const uint32_t* tile_ids,
    const uint32_t* tile_starts, const float* scores, uint64_t up_offset, uint32_t blocks,
    uint32_t intermediate, uint32_t top_k, uint32_t tile_bound);
// Writes gate_out and, unlike the two gate/up-shaped launchers, takes no activation_parameter,
// scores or up_offset.
KernelResult launch_kernel_moe_gate_tile8_q4k(hipStream_t stream, float* gate_out,
                                              const uint64_t* table, const uint8_t* tokens,
                                              const uint32_t* sorted, const uint32_t* offsets,
                                              const uint32_t* counts, const uint32_t* tile_count,
                                              const uint32_t* tile_ids, const uint32_t* tile_starts,
                                              uint32_t blocks, uint32_t intermediate,
                                              uint32_t top_k, uint32_t tile_bound);
// activations is the byte form of the catalog's pair_activations, and out is the only writable
// buffer.
KernelResult launch_kernel_moe_down_tile8_q4k_atomic(
    hipStream_t stream, float* out, const uint64_t* table, const uint8_t* activations,
    const uint32_t* sorted, const uint32_t* offsets, const uint32_t* counts,
    const uint32_t* tile_count, const uint32_t* tile_ids, const uint32_t* tile_starts,
    uint64_t down_offset, uint32_t blocks, uint32_t embedding, uint32_t top_k, uint32_t tile_bound);
// Its signature is identical to launch_kernel_moe_down_tile8_q4k_atomic, so only the name chooses
// between the two.
KernelResult launch_kernel_moe_down_tile8_q4k_k2_atomic(
    hipStream_t stream, float* out, const uint64_t* table, const uint8_t* activations,
    const uint32_t* sorted, const uint32_t* offsets, const uint32_t* counts,
    const uint32_t* tile_count, const uint32_t* tile_ids, const uint32_t* tile_starts,
    uint64_t down_offset, uint32_t blocks, uint32_t embedding, uint32_t top_k, uint32_t tile_bound);
// Takes int for width and pair_count where the catalog side uses int32_t. token and weight sit in
// the positions of pair_tokens and pair_weights.
KernelResult launch_kernel_moe_scatter_down(hipStream_t stream, float* out, const float* results,
                                            const int* token, const float* weight, int width,
                                            int pair_count);

}  // namespace parvelin::kernels
