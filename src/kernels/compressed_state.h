// Compressed-attention state operations: storing a token's compressor rows, pooling a complete
// group into a compressed row, shifting ratio-4 groups, pooling whole groups of a prefill batch
// and rebuilding the state after one. Layout in compressed_state_layout.h.
#pragma once

#include <cstdint>

#include "gpu/hip.h"
#include "kernels/kernel_error.h"

namespace parvelin::kernels {

namespace catalog {

KernelResult comp_store_one(hipStream_t stream, const float* value_row, const float* score_row,
                            float* state_values, float* state_scores,
                            const float* position_embedding, int32_t head_dim, int32_t ratio,
                            int32_t position);
KernelResult comp_pool_emit(hipStream_t stream, float* compressed_row, float* state_values,
                            float* state_scores, int32_t head_dim, int32_t ratio);
KernelResult comp_shift_ratio4(hipStream_t stream, float* state_values, float* state_scores,
                               int32_t width);
KernelResult comp_prefill_pool_batch(hipStream_t stream, float* first_compressed_row,
                                     const float* batch_values, const float* batch_scores,
                                     float* state_values, float* state_scores,
                                     const float* position_embedding, int32_t head_dim,
                                     int32_t ratio, int32_t start_position, int32_t row_count,
                                     int32_t replay);
KernelResult comp_state_from_batch(hipStream_t stream, float* state_values, float* state_scores,
                                   const float* batch_values, const float* batch_scores,
                                   const float* position_embedding, int32_t head_dim, int32_t ratio,
                                   int32_t start_position, int32_t token_count);

}  // namespace catalog

// Writes the token's slot (scores plus the slot's position embedding); for ratio 4 a position
// below 4 also empties the previous group.
KernelResult launch_kernel_comp_store_one(hipStream_t stream, const float* value_row,
                                          const float* score_row, float* state_values,
                                          float* state_scores, const float* position_embedding,
                                          int32_t head_dim, int32_t ratio, int32_t position);
KernelResult launch_kernel_comp_pool_emit(hipStream_t stream, float* row, float* state_values,
                                          float* state_scores, int32_t head_dim, int32_t ratio);
KernelResult launch_kernel_comp_shift_ratio4(hipStream_t stream, float* state_values,
                                             float* state_scores, int32_t width);
// Row i pools the batch tokens start + i * ratio .. start + (i + 1) * ratio - 1; for ratio 4
// row 0's previous group comes from the state's previous slots when replay is 1.
KernelResult launch_kernel_comp_prefill_pool_batch(
    hipStream_t stream, float* first_row, const float* batch_values, const float* batch_scores,
    const float* state_values, const float* state_scores, const float* position_embedding,
    int32_t head_dim, int32_t ratio, int32_t start_position, int32_t row_count, int32_t replay);
// Leaves the state as storing, pooling and shifting token by token would have left it.
KernelResult launch_kernel_comp_state_from_batch(hipStream_t stream, float* state_values,
                                                 float* state_scores, const float* batch_values,
                                                 const float* batch_scores,
                                                 const float* position_embedding, int32_t head_dim,
                                                 int32_t ratio, int32_t start_position,
                                                 int32_t token_count);

}  // namespace parvelin::kernels
