// Argument checks of the absorbed latent-attention operations, in their fixed order.
#include "kernels/mla_absorbed.h"

namespace parvelin::kernels {

namespace {

// The sum is taken in 64 bits: an overflowing sum counts as greater.
bool query_components_exceed(int32_t nope_dim, int32_t rope_dim, int32_t query_head_dim) {
  return static_cast<int64_t>(nope_dim) + rope_dim > query_head_dim;
}

bool is_flag(int32_t value) { return value == 0 || value == 1; }

// The first six checks of both batched cores.
KernelResult check_core_batch(int32_t heads, int32_t rope_dim, int32_t query_head_dim,
                              int32_t nope_dim, int32_t kv_latent_dim, int32_t token_count) {
  if (heads <= 0) return input_error("attention head count must be positive");
  if (rope_dim <= 0) return input_error("RoPE query dimension must be positive");
  if (query_head_dim <= 0) return input_error("query-head dimension must be positive");
  if (nope_dim <= 0) return input_error("non-RoPE query dimension must be positive");
  if (kv_latent_dim <= 0) return input_error("KV latent dimension must be positive");
  if (token_count <= 0) return input_error("token count must be positive");
  return {};
}

}  // namespace

KernelResult validate_absorbed_attention_dimensions(int32_t heads, int32_t nope_dim,
                                                    int32_t rope_dim, int32_t query_head_dim,
                                                    int32_t kv_latent_dim, int32_t value_head_dim,
                                                    int32_t position_count) {
  if (heads <= 0) return input_error("attention head count must be positive");
  if (nope_dim <= 0) return input_error("non-RoPE query dimension must be positive");
  if (rope_dim <= 0) return input_error("RoPE query dimension must be positive");
  if (query_head_dim <= 0) return input_error("query-head dimension must be positive");
  if (kv_latent_dim <= 0) return input_error("KV latent dimension must be positive");
  if (value_head_dim <= 0) return input_error("value-head dimension must be positive");
  if (position_count <= 0) return input_error("attention position count must be positive");
  if (query_components_exceed(nope_dim, rope_dim, query_head_dim)) {
    return input_error("query components exceed the query-head dimension");
  }
  return {};
}

namespace catalog {

KernelResult mla_attn_absorbed(hipStream_t stream, const float* query, const float* key_absorb,
                               const float* value_absorb, const float* kv_cache, float* output,
                               int32_t heads, int32_t nope_dim, int32_t rope_dim,
                               int32_t query_head_dim, int32_t kv_latent_dim,
                               int32_t value_head_dim, int32_t position_count, int32_t diagnostic,
                               float scale) {
  if (auto checked = validate_absorbed_attention_dimensions(
          heads, nope_dim, rope_dim, query_head_dim, kv_latent_dim, value_head_dim, position_count);
      !checked) {
    return checked;
  }
  if (!is_flag(diagnostic)) return input_error("attention debug flag must be 0 or 1");
  return launch_kernel_mla_attn_absorbed(stream, query, key_absorb, value_absorb, kv_cache, output,
                                         heads, nope_dim, rope_dim, query_head_dim, kv_latent_dim,
                                         value_head_dim, position_count, scale, diagnostic);
}

KernelResult mla_attn_absorbed_fast(hipStream_t stream, const float* query, const float* key_absorb,
                                    const float* value_absorb, const float* kv_cache, float* output,
                                    int32_t heads, int32_t nope_dim, int32_t rope_dim,
                                    int32_t query_head_dim, int32_t kv_latent_dim,
                                    int32_t value_head_dim, int32_t position_count, float scale) {
  if (auto checked = validate_absorbed_attention_dimensions(
          heads, nope_dim, rope_dim, query_head_dim, kv_latent_dim, value_head_dim, position_count);
      !checked) {
    return checked;
  }
  return launch_kernel_mla_attn_absorbed_fast(stream, query, key_absorb, value_absorb, kv_cache,
                                              output, heads, nope_dim, rope_dim, query_head_dim,
                                              kv_latent_dim, value_head_dim, position_count, scale);
}

KernelResult mla_attn_absorbed_indexed(
    hipStream_t stream, const float* query, const float* key_absorb, const float* value_absorb,
    const float* kv_cache, const int32_t* selected, float* output, int32_t heads, int32_t nope_dim,
    int32_t rope_dim, int32_t query_head_dim, int32_t kv_latent_dim, int32_t value_head_dim,
    int32_t position_count, int32_t selection_count, int32_t diagnostic, float scale) {
  if (auto checked = validate_absorbed_attention_dimensions(
          heads, nope_dim, rope_dim, query_head_dim, kv_latent_dim, value_head_dim, position_count);
      !checked) {
    return checked;
  }
  if (selection_count <= 0 || selection_count > position_count || !is_flag(diagnostic)) {
    return input_error("invalid indexed attention selection count or debug flag");
  }
  return launch_kernel_mla_attn_absorbed_indexed(
      stream, query, key_absorb, value_absorb, kv_cache, selected, output, heads, nope_dim,
      rope_dim, query_head_dim, kv_latent_dim, value_head_dim, position_count, selection_count,
      scale, diagnostic);
}

KernelResult mla_attn_absorbed_core_batch(hipStream_t stream, const float* query_rows,
                                          float* absorbed_rows, const float* kv_cache,
                                          int32_t heads, int32_t rope_dim, int32_t query_head_dim,
                                          int32_t nope_dim, int32_t kv_latent_dim,
                                          int32_t token_count, int32_t start_position,
                                          float scale) {
  if (auto checked =
          check_core_batch(heads, rope_dim, query_head_dim, nope_dim, kv_latent_dim, token_count);
      !checked) {
    return checked;
  }
  if (start_position < 0 || query_components_exceed(nope_dim, rope_dim, query_head_dim)) {
    return input_error("invalid absorbed-attention batch position or query dimensions");
  }
  return launch_kernel_mla_attn_absorbed_core_batch(
      stream, query_rows, absorbed_rows, kv_cache, heads, rope_dim, query_head_dim, nope_dim,
      kv_latent_dim, token_count, start_position, scale);
}

KernelResult mla_attn_absorbed_indexed_core_batch(hipStream_t stream, const float* query_rows,
                                                  float* absorbed_rows, const float* kv_cache,
                                                  const int32_t* selected, int32_t heads,
                                                  int32_t rope_dim, int32_t query_head_dim,
                                                  int32_t nope_dim, int32_t kv_latent_dim,
                                                  int32_t token_count, int32_t start_position,
                                                  int32_t selection_count, float scale) {
  if (auto checked =
          check_core_batch(heads, rope_dim, query_head_dim, nope_dim, kv_latent_dim, token_count);
      !checked) {
    return checked;
  }
  if (selection_count <= 0) return input_error("DSA selection count must be positive");
  if (start_position < 0 || query_components_exceed(nope_dim, rope_dim, query_head_dim)) {
    return input_error("invalid indexed absorbed-attention batch dimensions");
  }
  return launch_kernel_mla_attn_absorbed_indexed_core_batch(
      stream, query_rows, absorbed_rows, kv_cache, selected, heads, rope_dim, query_head_dim,
      nope_dim, kv_latent_dim, token_count, start_position, selection_count, scale);
}

KernelResult mla_absorb_batch_8(hipStream_t stream, const float* weights, const float* input,
                                float* output, int32_t heads, int32_t input_stride,
                                int32_t input_offset, int32_t input_dim, int32_t output_dim,
                                int32_t token_count) {
  if (heads <= 0) return input_error("attention head count must be positive");
  if (input_stride <= 0) return input_error("attention input stride must be positive");
  if (input_dim <= 0) return input_error("attention input dimension must be positive");
  if (output_dim <= 0) return input_error("attention output dimension must be positive");
  if (token_count <= 0) return input_error("token count must be positive");
  if (input_offset < 0 || static_cast<int64_t>(input_offset) + input_dim > input_stride) {
    return input_error("attention input slice exceeds its head stride");
  }
  return launch_kernel_mla_absorb(stream, weights, input, output, heads, input_stride, input_offset,
                                  input_dim, output_dim, token_count);
}

}  // namespace catalog

}  // namespace parvelin::kernels
