// The flat C entries of the flash latent-attention operations.
#include "kernels/catalog_entry.h"
#include "kernels/mla_flash.h"

using namespace parvelin::kernels;

extern "C" {

CatalogStatus kernel_catalog_mla_attn_flash(KernelCatalogHandle catalog, hipStream_t stream,
                                            float* output, const float* query, const float* raw_kv,
                                            int32_t heads, int32_t sequence_length,
                                            const float* sinks, int32_t head_dim, int32_t window) {
  return catalog_entry(catalog, [&] {
    return catalog::mla_attn_flash(stream, output, query, raw_kv, heads, sequence_length, sinks,
                                   head_dim, window);
  });
}

CatalogStatus kernel_catalog_mla_attn_flash_mixed_dense(
    KernelCatalogHandle catalog, hipStream_t stream, float* output, const float* query,
    const float* raw_kv, const float* compressed_kv, int32_t heads, int32_t sequence_length,
    int32_t compressed_rows, const float* sinks, int32_t head_dim, int32_t window) {
  return catalog_entry(catalog, [&] {
    return catalog::mla_attn_flash_mixed_dense(stream, output, query, raw_kv, compressed_kv, heads,
                                               sequence_length, compressed_rows, sinks, head_dim,
                                               window);
  });
}

CatalogStatus kernel_catalog_mla_attn_flash_mixed_indexed(
    KernelCatalogHandle catalog, hipStream_t stream, float* output, const float* query,
    const float* raw_kv, const float* compressed_kv, const int32_t* selected_rows, int32_t heads,
    int32_t sequence_length, int32_t selection_count, const float* sinks, int32_t head_dim,
    int32_t window) {
  return catalog_entry(catalog, [&] {
    return catalog::mla_attn_flash_mixed_indexed(stream, output, query, raw_kv, compressed_kv,
                                                 selected_rows, heads, sequence_length,
                                                 selection_count, sinks, head_dim, window);
  });
}

CatalogStatus kernel_catalog_mla_attn_flash_heads_batch_16(
    KernelCatalogHandle catalog, hipStream_t stream, float* output_rows, const float* query_rows,
    const float* raw_kv, const float* compressed_kv, int32_t start_position, int32_t token_count,
    int32_t ratio, const float* sinks, int32_t heads, int32_t head_dim, int32_t window,
    int32_t row_capacity) {
  return catalog_entry(catalog, [&] {
    return catalog::mla_attn_flash_heads_batch_16(stream, output_rows, query_rows, raw_kv,
                                                  compressed_kv, start_position, token_count, ratio,
                                                  sinks, heads, head_dim, window, row_capacity);
  });
}

CatalogStatus kernel_catalog_mla_attn_flash_indexed_heads_batch_16(
    KernelCatalogHandle catalog, hipStream_t stream, float* output_rows, const float* query_rows,
    const float* raw_kv, const float* compressed_kv, const int32_t* selected_rows,
    int32_t start_position, int32_t token_count, const float* sinks, int32_t heads,
    int32_t head_dim, int32_t window, int32_t top_k, int32_t row_capacity) {
  return catalog_entry(catalog, [&] {
    return catalog::mla_attn_flash_indexed_heads_batch_16(
        stream, output_rows, query_rows, raw_kv, compressed_kv, selected_rows, start_position,
        token_count, sinks, heads, head_dim, window, top_k, row_capacity);
  });
}

}  // extern "C"
