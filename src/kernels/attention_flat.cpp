// The flat C entries of the attention and KV-cache operations.
#include "kernels/attention.h"
#include "kernels/catalog_entry.h"

using namespace parvelin::kernels;

extern "C" {

// Each entry here forwards its arguments unchanged to catalog::<op> through catalog_entry. That
// call returns 1 for a null handle or a failed input check, 2 for any other error and 3 if an
// exception escapes, so no C++ exception crosses into the C caller.
CatalogStatus kernel_catalog_gqa_attention(KernelCatalogHandle catalog, hipStream_t stream,
                                           float* output, const float* query,
                                           const float* key_cache, const float* value_cache,
                                           int32_t query_heads, int32_t kv_heads, int32_t head_dim,
                                           int32_t position, int32_t token_count,
                                           int32_t context_size, float scale) {
  // The lambda captures by reference. It is safe only because catalog_entry runs it before this
  // function returns, while every argument is still live.
  return catalog_entry(catalog, [&] {
    return catalog::gqa_attention(stream, output, query, key_cache, value_cache, query_heads,
                                  kv_heads, head_dim, position, token_count, context_size, scale);
  });
}

// Writes one row of `width` floats at `position`. The checks only require `position` to be
// non-negative, so the caller must keep it inside the cache.
CatalogStatus kernel_catalog_kv_cache_write(KernelCatalogHandle catalog, hipStream_t stream,
                                            float* cache, const float* row, int32_t position,
                                            int32_t width) {
  return catalog_entry(
      catalog, [&] { return catalog::kv_cache_write(stream, cache, row, position, width); });
}

// Writes `token_count` consecutive rows, the first at `start_position`. As with the single-row
// write, no context length is passed, so the upper end of the range is the caller's to keep.
CatalogStatus kernel_catalog_kv_cache_write_batch(KernelCatalogHandle catalog, hipStream_t stream,
                                                  float* cache, const float* rows,
                                                  int32_t start_position, int32_t token_count,
                                                  int32_t width) {
  return catalog_entry(catalog, [&] {
    return catalog::kv_cache_write_batch(stream, cache, rows, start_position, token_count, width);
  });
}

// Unlike the float-only writers, this one takes an untyped cache whose element type is chosen by
// `cache_type`, and it checks the written range against `context_length`.
CatalogStatus kernel_catalog_kv_write_batch(KernelCatalogHandle catalog, hipStream_t stream,
                                            void* cache, const float* rows, int32_t start_position,
                                            int32_t token_count, int32_t context_length,
                                            int32_t width, int32_t cache_type) {
  return catalog_entry(catalog, [&] {
    return catalog::kv_write_batch(stream, cache, rows, start_position, token_count, context_length,
                                   width, cache_type);
  });
}

}  // extern "C"
