// Multi-head latent attention in absorbed form (decode and batched cores) and the per-head
// absorption projection. The cache holds per position one latent row followed by the rotary key;
// see mla_layout.h for the buffer layouts.
#pragma once

#include <cstdint>

#include "gpu/hip.h"
#include "kernels/kernel_error.h"

namespace parvelin::kernels {

// The dimension check shared by the three fused decode operations.
KernelResult validate_absorbed_attention_dimensions(int32_t heads, int32_t nope_dim,
                                                    int32_t rope_dim, int32_t query_head_dim,
                                                    int32_t kv_latent_dim, int32_t value_head_dim,
                                                    int32_t position_count);

namespace catalog {

// The fused decode entry ends with diagnostic then scale, while launch_kernel_mla_attn_absorbed
// ends with scale then diagnostic. A float passed into an int32 slot converts silently, so
// forwarding between the two must swap this pair by name. heads through position_count are in the
// same order in both.
KernelResult mla_attn_absorbed(hipStream_t stream, const float* query, const float* key_absorb,
                               const float* value_absorb, const float* kv_cache, float* output,
                               int32_t heads, int32_t nope_dim, int32_t rope_dim,
                               int32_t query_head_dim, int32_t kv_latent_dim,
                               int32_t value_head_dim, int32_t position_count, int32_t diagnostic,
                               float scale);
// The fast form has no diagnostic flag. Otherwise its argument list matches mla_attn_absorbed,
// with scale last.
KernelResult mla_attn_absorbed_fast(hipStream_t stream, const float* query, const float* key_absorb,
                                    const float* value_absorb, const float* kv_cache, float* output,
                                    int32_t heads, int32_t nope_dim, int32_t rope_dim,
                                    int32_t query_head_dim, int32_t kv_latent_dim,
                                    int32_t value_head_dim, int32_t position_count, float scale);
// Adds the selected index array after kv_cache and its length selection_count after
// position_count. Like mla_attn_absorbed, it puts diagnostic before scale, the reverse of its
// launcher.
KernelResult mla_attn_absorbed_indexed(
    hipStream_t stream, const float* query, const float* key_absorb, const float* value_absorb,
    const float* kv_cache, const int32_t* selected, float* output, int32_t heads, int32_t nope_dim,
    int32_t rope_dim, int32_t query_head_dim, int32_t kv_latent_dim, int32_t value_head_dim,
    int32_t position_count, int32_t selection_count, int32_t diagnostic, float scale);
// The batch cores order the sizes rope_dim, query_head_dim, nope_dim, kv_latent_dim, unlike the
// decode forms' nope_dim, rope_dim, query_head_dim. All are int32, so a call with the order mixed
// up still compiles. They take no absorption weights: they read query_rows, write absorbed_rows,
// and use token_count with start_position in place of position_count.
KernelResult mla_attn_absorbed_core_batch(hipStream_t stream, const float* query_rows,
                                          float* absorbed_rows, const float* kv_cache,
                                          int32_t heads, int32_t rope_dim, int32_t query_head_dim,
                                          int32_t nope_dim, int32_t kv_latent_dim,
                                          int32_t token_count, int32_t start_position, float scale);
// The indexed batch core inserts selected after kv_cache and selection_count between
// start_position and scale. The rest keeps the batch-core order.
KernelResult mla_attn_absorbed_indexed_core_batch(hipStream_t stream, const float* query_rows,
                                                  float* absorbed_rows, const float* kv_cache,
                                                  const int32_t* selected, int32_t heads,
                                                  int32_t rope_dim, int32_t query_head_dim,
                                                  int32_t nope_dim, int32_t kv_latent_dim,
                                                  int32_t token_count, int32_t start_position,
                                                  int32_t selection_count, float scale);
// Takes the same arguments as launch_kernel_mla_absorb, including token_count. input_stride and
// input_offset are passed separately from input_dim and output_dim.
KernelResult mla_absorb_batch_8(hipStream_t stream, const float* weights, const float* input,
                                float* output, int32_t heads, int32_t input_stride,
                                int32_t input_offset, int32_t input_dim, int32_t output_dim,
                                int32_t token_count);

}  // namespace catalog

// One 256-thread block per head for the fused decode kernels.
KernelResult launch_kernel_mla_attn_absorbed(hipStream_t stream, const float* query,
                                             const float* key_absorb, const float* value_absorb,
                                             const float* kv_cache, float* output, int32_t heads,
                                             int32_t nope_dim, int32_t rope_dim,
                                             int32_t query_head_dim, int32_t kv_latent_dim,
                                             int32_t value_head_dim, int32_t position_count,
                                             float scale, int32_t diagnostic);
// Same parameter order as the catalog fast form, so the arguments can be handed on unchanged.
KernelResult launch_kernel_mla_attn_absorbed_fast(hipStream_t stream, const float* query,
                                                  const float* key_absorb,
                                                  const float* value_absorb, const float* kv_cache,
                                                  float* output, int32_t heads, int32_t nope_dim,
                                                  int32_t rope_dim, int32_t query_head_dim,
                                                  int32_t kv_latent_dim, int32_t value_head_dim,
                                                  int32_t position_count, float scale);
// As in the plain launcher, scale comes before diagnostic here, the reverse of
// mla_attn_absorbed_indexed.
KernelResult launch_kernel_mla_attn_absorbed_indexed(
    hipStream_t stream, const float* query, const float* key_absorb, const float* value_absorb,
    const float* kv_cache, const int32_t* selected, float* output, int32_t heads, int32_t nope_dim,
    int32_t rope_dim, int32_t query_head_dim, int32_t kv_latent_dim, int32_t value_head_dim,
    int32_t position_count, int32_t selection_count, float scale, int32_t diagnostic);

// Choose the four-heads kernel while its shared memory fits (see mla_layout.h), else the
// one-head kernel.
KernelResult launch_kernel_mla_attn_absorbed_core_batch(hipStream_t stream, const float* query_rows,
                                                        float* absorbed_rows, const float* kv_cache,
                                                        int32_t heads, int32_t rope_dim,
                                                        int32_t query_head_dim, int32_t nope_dim,
                                                        int32_t kv_latent_dim, int32_t token_count,
                                                        int32_t start_position, float scale);
// Has exactly the parameter list of launch_kernel_mla_attn_absorbed_core_batch, so the chooser can
// pass its arguments on unchanged to either kernel.
KernelResult launch_kernel_glm_mla_heads_batch_4(hipStream_t stream, const float* query_rows,
                                                 float* absorbed_rows, const float* kv_cache,
                                                 int32_t heads, int32_t rope_dim,
                                                 int32_t query_head_dim, int32_t nope_dim,
                                                 int32_t kv_latent_dim, int32_t token_count,
                                                 int32_t start_position, float scale);
// Same parameter list as the catalog indexed batch core, with scale last.
KernelResult launch_kernel_mla_attn_absorbed_indexed_core_batch(
    hipStream_t stream, const float* query_rows, float* absorbed_rows, const float* kv_cache,
    const int32_t* selected, int32_t heads, int32_t rope_dim, int32_t query_head_dim,
    int32_t nope_dim, int32_t kv_latent_dim, int32_t token_count, int32_t start_position,
    int32_t selection_count, float scale);
// Parameter list identical to launch_kernel_mla_attn_absorbed_indexed_core_batch, so that launcher
// can forward to it without reordering.
KernelResult launch_kernel_glm_mla_indexed_heads_batch_4(
    hipStream_t stream, const float* query_rows, float* absorbed_rows, const float* kv_cache,
    const int32_t* selected, int32_t heads, int32_t rope_dim, int32_t query_head_dim,
    int32_t nope_dim, int32_t kv_latent_dim, int32_t token_count, int32_t start_position,
    int32_t selection_count, float scale);

// One token: launch_kernel_mla_absorb_one; more: launch_kernel_mla_absorb_batch_8.
KernelResult launch_kernel_mla_absorb(hipStream_t stream, const float* weights, const float* input,
                                      float* output, int32_t heads, int32_t input_stride,
                                      int32_t input_offset, int32_t input_dim, int32_t output_dim,
                                      int32_t token_count);
// Has no token_count; otherwise its parameters match launch_kernel_mla_absorb in the same order.
KernelResult launch_kernel_mla_absorb_one(hipStream_t stream, const float* weights,
                                          const float* input, float* output, int32_t heads,
                                          int32_t input_stride, int32_t input_offset,
                                          int32_t input_dim, int32_t output_dim);
// Identical parameter list to launch_kernel_mla_absorb, including token_count, so the dispatcher
// can forward everything unchanged.
KernelResult launch_kernel_mla_absorb_batch_8(hipStream_t stream, const float* weights,
                                              const float* input, float* output, int32_t heads,
                                              int32_t input_stride, int32_t input_offset,
                                              int32_t input_dim, int32_t output_dim,
                                              int32_t token_count);

}  // namespace parvelin::kernels
