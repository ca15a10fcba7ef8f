// The staged single-token absorbed attention: five small launches (query absorption, scores,
// softmax, latent sum, value absorption) with the absorption weights in GGML Q8_0 rows. Staged
// key weights: row h * kv_latent_dim + c holds the nope_dim weights of latent component c of
// head h; staged value weights: row h * value_head_dim + v holds the kv_latent_dim weights of
// output component v of head h. Score matrix: heads rows of context_length values.
#pragma once

#include <cstdint>

#include "gpu/hip.h"
#include "kernels/kernel_error.h"

namespace parvelin::kernels {

namespace catalog {

KernelResult mla_qabsorb_staged(hipStream_t stream, const void* key_weights, const float* query,
                                float* absorbed_query, int32_t heads, int32_t kv_latent_dim,
                                int32_t query_head_dim, int32_t nope_dim);
KernelResult mla_scores_staged(hipStream_t stream, const float* absorbed_query, const float* query,
                               const float* kv_cache, float* scores, int32_t heads,
                               int32_t kv_latent_dim, int32_t rope_dim, int32_t query_head_dim,
                               int32_t nope_dim, int32_t position_count, int32_t context_length,
                               float scale);
KernelResult mla_softmax_staged(hipStream_t stream, float* scores, int32_t heads,
                                int32_t position_count, int32_t context_length);
KernelResult mla_olat_staged(hipStream_t stream, const float* weights, const float* kv_cache,
                             float* latent_sum, int32_t heads, int32_t kv_latent_dim,
                             int32_t rope_dim, int32_t position_count, int32_t context_length);
KernelResult mla_vabsorb_staged(hipStream_t stream, const void* value_weights,
                                const float* latent_sum, float* output, int32_t heads,
                                int32_t kv_latent_dim, int32_t value_head_dim);

}  // namespace catalog

// One thread per output value (per score for the score stage); the softmax takes one block per
// head.
KernelResult launch_kernel_mla_qabsorb_staged(hipStream_t stream, const void* key_weights,
                                              const float* query, float* absorbed_query,
                                              int32_t heads, int32_t kv_latent_dim,
                                              int32_t query_head_dim, int32_t nope_dim);
KernelResult launch_kernel_mla_scores_staged(hipStream_t stream, const float* absorbed_query,
                                             const float* query, const float* kv_cache,
                                             float* scores, int32_t heads, int32_t kv_latent_dim,
                                             int32_t rope_dim, int32_t query_head_dim,
                                             int32_t nope_dim, int32_t position_count,
                                             int32_t context_length, float scale);
KernelResult launch_kernel_mla_softmax_staged(hipStream_t stream, float* scores, int32_t heads,
                                              int32_t position_count, int32_t context_length);
KernelResult launch_kernel_mla_olat_staged(hipStream_t stream, const float* weights,
                                           const float* kv_cache, float* latent_sum, int32_t heads,
                                           int32_t kv_latent_dim, int32_t rope_dim,
                                           int32_t position_count, int32_t context_length);
KernelResult launch_kernel_mla_vabsorb_staged(hipStream_t stream, const void* value_weights,
                                              const float* latent_sum, float* output, int32_t heads,
                                              int32_t kv_latent_dim, int32_t value_head_dim);

}  // namespace parvelin::kernels
