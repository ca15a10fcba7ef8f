// The flat C entries of the Q2_K expert and router operations.
#include "kernels/catalog_entry.h"
#include "kernels/q2k_experts.h"

using namespace parvelin::kernels;

extern "C" {

// Each entry forwards its arguments, in the order of its C signature, to the catalog operation of
// the same name. It does this through catalog_entry, which takes the handle and a lambda that
// captures the arguments by reference. The lambda's KernelResult comes back to C callers as the
// CatalogStatus that catalog_entry returns.
CatalogStatus kernel_catalog_q2k_matvec_dp4a_experts(
    KernelCatalogHandle catalog, hipStream_t stream, const uint64_t* expert_table,
    const void* input, float* out, int32_t experts, int32_t rows, int32_t cols,
    uint64_t matrix_offset, int32_t per_expert_input) {
  return catalog_entry(catalog, [&] {
    return catalog::q2k_matvec_dp4a_experts(stream, expert_table, input, out, experts, rows, cols,
                                            matrix_offset, per_expert_input);
  });
}

// All fourteen arguments after the handle pass through unchanged. This includes the pair and tile
// tables, which the validator does not inspect.
CatalogStatus kernel_catalog_q2k_matvec_dp4a_grouped_8(
    KernelCatalogHandle catalog, hipStream_t stream, const uint64_t* expert_table,
    const void* input, const int32_t* token_index, const uint32_t* pair_counts,
    const uint32_t* pair_offsets, const uint32_t* tile_offsets, float* out, int32_t experts,
    int32_t tile_count, int32_t rows, int32_t cols, uint64_t matrix_offset, int32_t indexed_input) {
  return catalog_entry(catalog, [&] {
    return catalog::q2k_matvec_dp4a_grouped_8(stream, expert_table, input, token_index, pair_counts,
                                              pair_offsets, tile_offsets, out, experts, tile_count,
                                              rows, cols, matrix_offset, indexed_input);
  });
}

// The indexed form differs from the contiguous one below only in passing token_index. Both share
// the same argument checks.
CatalogStatus kernel_catalog_q2k_batch_indexed_8(KernelCatalogHandle catalog, hipStream_t stream,
                                                 const void* expert_base, uint64_t matrix_offset,
                                                 const float* input, const int32_t* token_index,
                                                 float* out, int32_t rows, int32_t cols,
                                                 int32_t item_count) {
  return catalog_entry(catalog, [&] {
    return catalog::q2k_batch_indexed_8(stream, expert_base, matrix_offset, input, token_index, out,
                                        rows, cols, item_count);
  });
}

CatalogStatus kernel_catalog_q2k_batch_contig_8(KernelCatalogHandle catalog, hipStream_t stream,
                                                const void* expert_base, uint64_t matrix_offset,
                                                const float* input, float* out, int32_t rows,
                                                int32_t cols, int32_t item_count) {
  return catalog_entry(catalog, [&] {
    return catalog::q2k_batch_contig_8(stream, expert_base, matrix_offset, input, out, rows, cols,
                                       item_count);
  });
}

// The router activation rewrites logits in place. That is why the entries take a non-const pointer
// and no output buffer.
CatalogStatus kernel_catalog_router_act(KernelCatalogHandle catalog, hipStream_t stream,
                                        float* logits, int32_t experts) {
  return catalog_entry(catalog, [&] { return catalog::router_act(stream, logits, experts); });
}

// The batched entry adds token_count, which its operation checks after experts.
CatalogStatus kernel_catalog_router_act_batch(KernelCatalogHandle catalog, hipStream_t stream,
                                              float* logits, int32_t experts, int32_t token_count) {
  return catalog_entry(
      catalog, [&] { return catalog::router_act_batch(stream, logits, experts, token_count); });
}

}  // extern "C"
