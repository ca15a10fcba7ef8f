// Flash latent attention (DeepSeek-4): one row per position is key and value for every head; a
// token attends to its sliding window of raw rows, optionally compressed rows (all, the complete
// groups, or an indexer selection), with a per-head sink logit. See mla_layout.h.
#pragma once

#include <cstdint>

#include "gpu/hip.h"
#include "kernels/kernel_error.h"
#include "kernels/mla_layout.h"

namespace parvelin::kernels {

inline constexpr int32_t kFlashBatchHeads = 16;

// Head count positive, head dimension in 1..512.
KernelResult validate_flash_attention_dimensions(int32_t heads, int32_t head_dim);

namespace catalog {

KernelResult mla_attn_flash(hipStream_t stream, float* output, const float* query,
                            const float* raw_kv, int32_t heads, int32_t sequence_length,
                            const float* sinks, int32_t head_dim, int32_t window);
KernelResult mla_attn_flash_mixed_dense(hipStream_t stream, float* output, const float* query,
                                        const float* raw_kv, const float* compressed_kv,
                                        int32_t heads, int32_t sequence_length,
                                        int32_t compressed_rows, const float* sinks,
                                        int32_t head_dim, int32_t window);
KernelResult mla_attn_flash_mixed_indexed(hipStream_t stream, float* output, const float* query,
                                          const float* raw_kv, const float* compressed_kv,
                                          const int32_t* selected_rows, int32_t heads,
                                          int32_t sequence_length, int32_t selection_count,
                                          const float* sinks, int32_t head_dim, int32_t window);
KernelResult mla_attn_flash_heads_batch_16(hipStream_t stream, float* output_rows,
                                           const float* query_rows, const float* raw_kv,
                                           const float* compressed_kv, int32_t start_position,
                                           int32_t token_count, int32_t ratio, const float* sinks,
                                           int32_t heads, int32_t head_dim, int32_t window,
                                           int32_t row_capacity);
KernelResult mla_attn_flash_indexed_heads_batch_16(
    hipStream_t stream, float* output_rows, const float* query_rows, const float* raw_kv,
    const float* compressed_kv, const int32_t* selected_rows, int32_t start_position,
    int32_t token_count, const float* sinks, int32_t heads, int32_t head_dim, int32_t window,
    int32_t top_k, int32_t row_capacity);

}  // namespace catalog

// One 256-thread block per head.
KernelResult launch_kernel_mla_attn_flash(hipStream_t stream, float* output, const float* query,
                                          const float* raw_kv, int32_t heads,
                                          int32_t sequence_length, const float* sinks,
                                          int32_t head_dim, int32_t window);
KernelResult launch_kernel_mla_attn_flash_mixed_dense(hipStream_t stream, float* output,
                                                      const float* query, const float* raw_kv,
                                                      const float* compressed_kv, int32_t heads,
                                                      int32_t sequence_length,
                                                      int32_t compressed_rows, const float* sinks,
                                                      int32_t head_dim, int32_t window);
KernelResult launch_kernel_mla_attn_flash_mixed_indexed(hipStream_t stream, float* output,
                                                        const float* query, const float* raw_kv,
                                                        const float* compressed_kv,
                                                        const int32_t* selected_rows, int32_t heads,
                                                        int32_t sequence_length,
                                                        int32_t selection_count, const float* sinks,
                                                        int32_t head_dim, int32_t window);

// One block per token and group of 16 heads.
KernelResult launch_kernel_mla_attn_flash_heads_batch_16(
    hipStream_t stream, float* output_rows, const float* query_rows, const float* raw_kv,
    const float* compressed_kv, int32_t start_position, int32_t token_count, int32_t ratio,
    const float* sinks, int32_t heads, int32_t head_dim, int32_t window, int32_t row_capacity);
KernelResult launch_kernel_mla_attn_flash_indexed_heads_batch_16(
    hipStream_t stream, float* output_rows, const float* query_rows, const float* raw_kv,
    const float* compressed_kv, const int32_t* selected_rows, int32_t start_position,
    int32_t token_count, const float* sinks, int32_t heads, int32_t head_dim, int32_t window,
    int32_t top_k, int32_t row_capacity);

}  // namespace parvelin::kernels
