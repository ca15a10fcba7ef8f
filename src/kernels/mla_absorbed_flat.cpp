// The flat C entries of the absorbed latent-attention operations.
#include "kernels/catalog_entry.h"
#include "kernels/mla_absorbed.h"

using namespace parvelin::kernels;

extern "C" {

// extern "C" gives the operation an unmangled name for callers outside C++. The catalog handle
// comes first, and the remaining parameters follow catalog::mla_attn_absorbed in the same order,
// with diagnostic before scale.
CatalogStatus kernel_catalog_mla_attn_absorbed(
    KernelCatalogHandle catalog, hipStream_t stream, const float* query, const float* key_absorb,
    const float* value_absorb, const float* kv_cache, float* output, int32_t heads,
    int32_t nope_dim, int32_t rope_dim, int32_t query_head_dim, int32_t kv_latent_dim,
    int32_t value_head_dim, int32_t position_count, int32_t diagnostic, float scale) {
  // The lambda captures every parameter by reference, so it is valid only during this call.
  // catalog_entry receives the handle with it and returns a CatalogStatus in place of the lambda's
  // KernelResult.
  return catalog_entry(catalog, [&] {
    // Arguments are forwarded by position, so the order in the C signature must stay in step with
    // the catalog declaration.
    return catalog::mla_attn_absorbed(stream, query, key_absorb, value_absorb, kv_cache, output,
                                      heads, nope_dim, rope_dim, query_head_dim, kv_latent_dim,
                                      value_head_dim, position_count, diagnostic, scale);
  });
}

// Same shape as the plain entry, without diagnostic; scale stays last.
CatalogStatus kernel_catalog_mla_attn_absorbed_fast(
    KernelCatalogHandle catalog, hipStream_t stream, const float* query, const float* key_absorb,
    const float* value_absorb, const float* kv_cache, float* output, int32_t heads,
    int32_t nope_dim, int32_t rope_dim, int32_t query_head_dim, int32_t kv_latent_dim,
    int32_t value_head_dim, int32_t position_count, float scale) {
  return catalog_entry(catalog, [&] {
    return catalog::mla_attn_absorbed_fast(stream, query, key_absorb, value_absorb, kv_cache,
                                           output, heads, nope_dim, rope_dim, query_head_dim,
                                           kv_latent_dim, value_head_dim, position_count, scale);
  });
}

// selected and selection_count sit in the same positions as in the catalog declaration and are
// passed through as given.
CatalogStatus kernel_catalog_mla_attn_absorbed_indexed(
    KernelCatalogHandle catalog, hipStream_t stream, const float* query, const float* key_absorb,
    const float* value_absorb, const float* kv_cache, const int32_t* selected, float* output,
    int32_t heads, int32_t nope_dim, int32_t rope_dim, int32_t query_head_dim,
    int32_t kv_latent_dim, int32_t value_head_dim, int32_t position_count, int32_t selection_count,
    int32_t diagnostic, float scale) {
  return catalog_entry(catalog, [&] {
    return catalog::mla_attn_absorbed_indexed(stream, query, key_absorb, value_absorb, kv_cache,
                                              selected, output, heads, nope_dim, rope_dim,
                                              query_head_dim, kv_latent_dim, value_head_dim,
                                              position_count, selection_count, diagnostic, scale);
  });
}

// The C signature keeps the batch-core size order rope_dim, query_head_dim, nope_dim,
// kv_latent_dim, not the decode order, so C callers must follow it too.
CatalogStatus kernel_catalog_mla_attn_absorbed_core_batch(
    KernelCatalogHandle catalog, hipStream_t stream, const float* query_rows, float* absorbed_rows,
    const float* kv_cache, int32_t heads, int32_t rope_dim, int32_t query_head_dim,
    int32_t nope_dim, int32_t kv_latent_dim, int32_t token_count, int32_t start_position,
    float scale) {
  return catalog_entry(catalog, [&] {
    return catalog::mla_attn_absorbed_core_batch(stream, query_rows, absorbed_rows, kv_cache, heads,
                                                 rope_dim, query_head_dim, nope_dim, kv_latent_dim,
                                                 token_count, start_position, scale);
  });
}

// Same as the batch-core entry, with selected after kv_cache and selection_count just before
// scale.
CatalogStatus kernel_catalog_mla_attn_absorbed_indexed_core_batch(
    KernelCatalogHandle catalog, hipStream_t stream, const float* query_rows, float* absorbed_rows,
    const float* kv_cache, const int32_t* selected, int32_t heads, int32_t rope_dim,
    int32_t query_head_dim, int32_t nope_dim, int32_t kv_latent_dim, int32_t token_count,
    int32_t start_position, int32_t selection_count, float scale) {
  return catalog_entry(catalog, [&] {
    return catalog::mla_attn_absorbed_indexed_core_batch(
        stream, query_rows, absorbed_rows, kv_cache, selected, heads, rope_dim, query_head_dim,
        nope_dim, kv_latent_dim, token_count, start_position, selection_count, scale);
  });
}

// Forwards to catalog::mla_absorb_batch_8 with all arguments, including token_count, in their
// declared order.
CatalogStatus kernel_catalog_mla_absorb_batch_8(KernelCatalogHandle catalog, hipStream_t stream,
                                                const float* weights, const float* input,
                                                float* output, int32_t heads, int32_t input_stride,
                                                int32_t input_offset, int32_t input_dim,
                                                int32_t output_dim, int32_t token_count) {
  return catalog_entry(catalog, [&] {
    return catalog::mla_absorb_batch_8(stream, weights, input, output, heads, input_stride,
                                       input_offset, input_dim, output_dim, token_count);
  });
}

}  // extern "C"
