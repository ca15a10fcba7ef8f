// The flat C entries of the staged absorbed-attention operations.
#include "kernels/catalog_entry.h"
#include "kernels/mla_staged.h"

using namespace parvelin::kernels;

extern "C" {

CatalogStatus kernel_catalog_mla_qabsorb_staged(KernelCatalogHandle catalog, hipStream_t stream,
                                                const void* key_weights, const float* query,
                                                float* absorbed_query, int32_t heads,
                                                int32_t kv_latent_dim, int32_t query_head_dim,
                                                int32_t nope_dim) {
  // catalog_entry receives the handle and a lambda that captures every argument by reference. The
  // lambda runs the validating catalog call, and catalog_entry produces this entry's CatalogStatus
  // from that call's KernelResult.
  return catalog_entry(catalog, [&] {
    // Arguments are passed by position. The four int32_t sizes can be swapped without a compile
    // error, so they must stay in the order of catalog::mla_qabsorb_staged: heads, kv_latent_dim,
    // query_head_dim, nope_dim.
    return catalog::mla_qabsorb_staged(stream, key_weights, query, absorbed_query, heads,
                                       kv_latent_dim, query_head_dim, nope_dim);
  });
}

// absorbed_query, query and kv_cache are all const float*, so swapping any two of these input
// buffers also compiles without complaint.
CatalogStatus kernel_catalog_mla_scores_staged(KernelCatalogHandle catalog, hipStream_t stream,
                                               const float* absorbed_query, const float* query,
                                               const float* kv_cache, float* scores, int32_t heads,
                                               int32_t kv_latent_dim, int32_t rope_dim,
                                               int32_t query_head_dim, int32_t nope_dim,
                                               int32_t position_count, int32_t context_length,
                                               float scale) {
  return catalog_entry(catalog, [&] {
    // Seven int32_t sizes and the float scale are positional. rope_dim must come before
    // query_head_dim and nope_dim, as catalog::mla_scores_staged declares them.
    return catalog::mla_scores_staged(stream, absorbed_query, query, kv_cache, scores, heads,
                                      kv_latent_dim, rope_dim, query_head_dim, nope_dim,
                                      position_count, context_length, scale);
  });
}

// scores is the only buffer of this stage. It is writable, so the softmax works in place on the
// scores that the scores stage produced.
CatalogStatus kernel_catalog_mla_softmax_staged(KernelCatalogHandle catalog, hipStream_t stream,
                                                float* scores, int32_t heads,
                                                int32_t position_count, int32_t context_length) {
  return catalog_entry(catalog, [&] {
    return catalog::mla_softmax_staged(stream, scores, heads, position_count, context_length);
  });
}

// weights here is a typed const float*, unlike the untyped const void* weights of the two absorb
// stages. latent_sum is the one writable buffer.
CatalogStatus kernel_catalog_mla_olat_staged(KernelCatalogHandle catalog, hipStream_t stream,
                                             const float* weights, const float* kv_cache,
                                             float* latent_sum, int32_t heads,
                                             int32_t kv_latent_dim, int32_t rope_dim,
                                             int32_t position_count, int32_t context_length) {
  return catalog_entry(catalog, [&] {
    // rope_dim comes before position_count and context_length. All five sizes are int32_t and only
    // their position tells them apart.
    return catalog::mla_olat_staged(stream, weights, kv_cache, latent_sum, heads, kv_latent_dim,
                                    rope_dim, position_count, context_length);
  });
}

// value_weights is passed on untyped. The validator requires kv_latent_dim to be whole
// quantisation groups before this stage launches.
CatalogStatus kernel_catalog_mla_vabsorb_staged(KernelCatalogHandle catalog, hipStream_t stream,
                                                const void* value_weights, const float* latent_sum,
                                                float* output, int32_t heads, int32_t kv_latent_dim,
                                                int32_t value_head_dim) {
  return catalog_entry(catalog, [&] {
    return catalog::mla_vabsorb_staged(stream, value_weights, latent_sum, output, heads,
                                       kv_latent_dim, value_head_dim);
  });
}

}  // extern "C"
