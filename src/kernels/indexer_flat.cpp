// The flat C entries of the sparse-attention indexer operations.
#include "kernels/catalog_entry.h"
#include "kernels/indexer.h"

using namespace parvelin::kernels;

extern "C" {

// Exported with C linkage. Like every entry in this file, it wraps the catalog function of the
// same name in catalog_entry, and that function runs the checks before launching.
CatalogStatus kernel_catalog_indexer_scores_one(KernelCatalogHandle catalog, hipStream_t stream,
                                                float* scores, const float* query,
                                                const float* head_weights, const float* keys,
                                                int32_t row_count) {
  // The lambda captures the arguments by reference, so they hold only while this call is running.
  return catalog_entry(catalog, [&] {
    return catalog::indexer_scores_one(stream, scores, query, head_weights, keys, row_count);
  });
}

// The batched scores entry needs score_stride >= row_count, and start_position >= 0.
CatalogStatus kernel_catalog_indexer_scores_batch(KernelCatalogHandle catalog, hipStream_t stream,
                                                  float* scores, const float* query_rows,
                                                  const float* head_weight_rows, const float* keys,
                                                  int32_t row_count, int32_t token_count,
                                                  int32_t start_position, int32_t score_stride) {
  return catalog_entry(catalog, [&] {
    return catalog::indexer_scores_batch(stream, scores, query_rows, head_weight_rows, keys,
                                         row_count, token_count, start_position, score_stride);
  });
}

// The keys pointer is 16-bit here, unlike the float keys of the scores entries above. key_dim must
// be 128.
CatalogStatus kernel_catalog_indexer_scores_dsa(KernelCatalogHandle catalog, hipStream_t stream,
                                                float* scores, const float* query,
                                                const float* head_weights, const uint16_t* keys,
                                                int32_t position_count, int32_t head_count,
                                                int32_t key_dim) {
  return catalog_entry(catalog, [&] {
    return catalog::indexer_scores_dsa(stream, scores, query, head_weights, keys, position_count,
                                       head_count, key_dim);
  });
}

// The stride must cover the last token's position: start 100 with 8 tokens requires score_stride
// >= 108.
CatalogStatus kernel_catalog_indexer_scores_dsa_batch(
    KernelCatalogHandle catalog, hipStream_t stream, float* scores, const float* query_rows,
    const float* head_weight_rows, const uint16_t* keys, int32_t token_count,
    int32_t start_position, int32_t score_stride, int32_t head_count, int32_t key_dim) {
  return catalog_entry(catalog, [&] {
    return catalog::indexer_scores_dsa_batch(stream, scores, query_rows, head_weight_rows, keys,
                                             token_count, start_position, score_stride, head_count,
                                             key_dim);
  });
}

// The simplest top-k entry: 1 <= k <= score_count, with no sort width.
CatalogStatus kernel_catalog_indexer_topk_simple(KernelCatalogHandle catalog, hipStream_t stream,
                                                 int32_t* selected, const float* scores,
                                                 int32_t score_count, int32_t k) {
  return catalog_entry(catalog, [&] {
    return catalog::indexer_topk_simple(stream, selected, scores, score_count, k);
  });
}

// sort_width, which must be 1024, 2048 or 4096 and at least score_count, decides which kernel
// runs.
CatalogStatus kernel_catalog_indexer_topk_pow2(KernelCatalogHandle catalog, hipStream_t stream,
                                               int32_t* selected, const float* scores,
                                               int32_t score_count, int32_t k, int32_t sort_width) {
  return catalog_entry(catalog, [&] {
    return catalog::indexer_topk_pow2(stream, selected, scores, score_count, k, sort_width);
  });
}

// The rows limit checked downstream is (start_position + token_count) / 4, compared with both
// score_stride and sort_width.
CatalogStatus kernel_catalog_indexer_topk_batch(KernelCatalogHandle catalog, hipStream_t stream,
                                                int32_t* selected, const float* scores,
                                                int32_t token_count, int32_t start_position,
                                                int32_t score_stride, int32_t k,
                                                int32_t sort_width) {
  return catalog_entry(catalog, [&] {
    return catalog::indexer_topk_batch(stream, selected, scores, token_count, start_position,
                                       score_stride, k, sort_width);
  });
}

// Passing sort_width 0 asks for the chunked kernel, which is allowed only once the batch end
// reaches 4097.
CatalogStatus kernel_catalog_indexer_topk_dsa_batch(KernelCatalogHandle catalog, hipStream_t stream,
                                                    int32_t* selected, const float* scores,
                                                    int32_t token_count, int32_t start_position,
                                                    int32_t score_stride, int32_t k,
                                                    int32_t sort_width) {
  return catalog_entry(catalog, [&] {
    return catalog::indexer_topk_dsa_batch(stream, selected, scores, token_count, start_position,
                                           score_stride, k, sort_width);
  });
}

// Works on rows in place; a non-positive row_count fails before anything is launched.
CatalogStatus kernel_catalog_indexer_hadamard_fp4(KernelCatalogHandle catalog, hipStream_t stream,
                                                  float* rows, int32_t row_count) {
  return catalog_entry(catalog,
                       [&] { return catalog::indexer_hadamard_fp4(stream, rows, row_count); });
}

}  // extern "C"
