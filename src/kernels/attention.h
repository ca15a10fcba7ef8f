// Grouped-query attention over f32 key/value caches and the KV-cache write operations.
#pragma once

#include <cstdint>

#include "gpu/hip.h"
#include "kernels/kernel_error.h"

namespace parvelin::kernels {

// The check of a position count against a context length, shared by the attention validators.
KernelResult validate_attention_positions(int32_t count, int32_t context_length);

// Cache element type of kv_write_batch.
inline constexpr int32_t kKvCacheF16 = 0;
inline constexpr int32_t kKvCacheF32 = 1;

namespace catalog {

KernelResult gqa_attention(hipStream_t stream, float* output, const float* query,
                           const float* key_cache, const float* value_cache, int32_t query_heads,
                           int32_t kv_heads, int32_t head_dim, int32_t position,
                           int32_t token_count, int32_t context_size, float scale);
KernelResult kv_cache_write(hipStream_t stream, float* cache, const float* row, int32_t position,
                            int32_t width);
KernelResult kv_cache_write_batch(hipStream_t stream, float* cache, const float* rows,
                                  int32_t start_position, int32_t token_count, int32_t width);
KernelResult kv_write_batch(hipStream_t stream, void* cache, const float* rows,
                            int32_t start_position, int32_t token_count, int32_t context_length,
                            int32_t width, int32_t cache_type);

}  // namespace catalog

// Chooses the grouped wave32 kernel (head dimension 256, group size 2..32, a wave32 device) or
// falls back to launch_kernel_gqa_attention.
KernelResult launch_kernel_gqa_attention_grouped_wave32_d256(
    hipStream_t stream, float* output, const float* query, const float* key_cache,
    const float* value_cache, int32_t query_heads, int32_t kv_heads, int32_t head_dim,
    int32_t position, int32_t token_count, int32_t context_size, float scale);
KernelResult launch_kernel_gqa_attention(hipStream_t stream, float* output, const float* query,
                                         const float* key_cache, const float* value_cache,
                                         int32_t query_heads, int32_t kv_heads, int32_t head_dim,
                                         int32_t position, int32_t token_count,
                                         int32_t context_size, float scale);

KernelResult launch_kernel_kv_cache_write(hipStream_t stream, float* cache, const float* row,
                                          int32_t position, int32_t width);
KernelResult launch_kernel_kv_cache_write_batch(hipStream_t stream, float* cache, const float* rows,
                                                int32_t start_position, int32_t token_count,
                                                int32_t width);
// Launches the f32 kernel for a non-zero cache type and the half-precision one for 0.
KernelResult launch_kernel_kv_write_batch(hipStream_t stream, void* cache, const float* rows,
                                          int32_t start_position, int32_t token_count,
                                          int32_t context_length, int32_t width,
                                          int32_t cache_type);

}  // namespace parvelin::kernels
