// The flat C entries of the MoE pair and tile operations.
#include "kernels/catalog_entry.h"
#include "kernels/moe_tiles.h"

using namespace parvelin::kernels;

extern "C" {

// Each MoE entry passes the handle and a by-reference lambda to catalog_entry. The lambda runs the
// catalog validator, and catalog_entry produces this CatalogStatus from the validator's
// KernelResult.
CatalogStatus kernel_catalog_moe_count_pairs(KernelCatalogHandle catalog, hipStream_t stream,
                                             uint32_t* counts, const int32_t* selected,
                                             uint32_t pair_count) {
  // This entry does no checking itself. A pair_count of 0 is caught behind
  // catalog::moe_count_pairs.
  return catalog_entry(
      catalog, [&] { return catalog::moe_count_pairs(stream, counts, selected, pair_count); });
}

// Takes no scalars. The three arrays are forwarded in the order offsets, cursors, counts.
CatalogStatus kernel_catalog_moe_prefix_pairs(KernelCatalogHandle catalog, hipStream_t stream,
                                              uint32_t* offsets, uint32_t* cursors,
                                              const uint32_t* counts) {
  return catalog_entry(catalog,
                       [&] { return catalog::moe_prefix_pairs(stream, offsets, cursors, counts); });
}

// sorted and cursors are both writable uint32_t*, so swapping them would compile; sorted must stay
// first.
CatalogStatus kernel_catalog_moe_scatter_pairs(KernelCatalogHandle catalog, hipStream_t stream,
                                               uint32_t* sorted, uint32_t* cursors,
                                               const int32_t* selected, uint32_t pair_count) {
  return catalog_entry(catalog, [&] {
    return catalog::moe_scatter_pairs(stream, sorted, cursors, selected, pair_count);
  });
}

// tile_count, tile_ids and tile_starts are all writable uint32_t*, so only their order tells the
// three outputs apart.
CatalogStatus kernel_catalog_moe_build_tiles(KernelCatalogHandle catalog, hipStream_t stream,
                                             uint32_t* tile_count, uint32_t* tile_ids,
                                             uint32_t* tile_starts, const uint32_t* counts,
                                             uint32_t tile_size) {
  return catalog_entry(catalog, [&] {
    return catalog::moe_build_tiles(stream, tile_count, tile_ids, tile_starts, counts, tile_size);
  });
}

// The uint32_t sizes blocks_per_row, intermediate_size, top_k and tile_bound are positional and
// would swap silently, so they must keep the catalog order.
CatalogStatus kernel_catalog_moe_gate_up_tile8_q4k(
    KernelCatalogHandle catalog, hipStream_t stream, float* activations,
    const uint64_t* expert_table, const void* token_input, const uint32_t* sorted,
    float activation_parameter, const uint32_t* offsets, const uint32_t* counts,
    const uint32_t* tile_count, const uint32_t* tile_ids, const uint32_t* tile_starts,
    const float* scores, uint64_t up_offset, uint32_t blocks_per_row, uint32_t intermediate_size,
    uint32_t top_k, uint32_t tile_bound) {
  return catalog_entry(catalog, [&] {
    // token_input stays const void* at this point; the catalog validator turns it into a byte
    // pointer.
    return catalog::moe_gate_up_tile8_q4k(stream, activations, expert_table, token_input, sorted,
                                          activation_parameter, offsets, counts, tile_count,
                                          tile_ids, tile_starts, scores, up_offset, blocks_per_row,
                                          intermediate_size, top_k, tile_bound);
  });
}

// Mirrors the gate/up entry without activation_parameter and scores, with down_offset and
// embedding_size in their places.
CatalogStatus kernel_catalog_moe_down_tile8_q4k_atomic(
    KernelCatalogHandle catalog, hipStream_t stream, float* token_output,
    const uint64_t* expert_table, const void* pair_activations, const uint32_t* sorted,
    const uint32_t* offsets, const uint32_t* counts, const uint32_t* tile_count,
    const uint32_t* tile_ids, const uint32_t* tile_starts, uint64_t down_offset,
    uint32_t blocks_per_row, uint32_t embedding_size, uint32_t top_k, uint32_t tile_bound) {
  return catalog_entry(catalog, [&] {
    // pair_activations is forwarded as const void*. token_output is the only writable buffer.
    return catalog::moe_down_tile8_q4k_atomic(
        stream, token_output, expert_table, pair_activations, sorted, offsets, counts, tile_count,
        tile_ids, tile_starts, down_offset, blocks_per_row, embedding_size, top_k, tile_bound);
  });
}

// width and pair_count are signed int32_t. Non-positive values are rejected behind
// catalog::moe_scatter_down, width first.
CatalogStatus kernel_catalog_moe_scatter_down(KernelCatalogHandle catalog, hipStream_t stream,
                                              float* token_output, const float* pair_results,
                                              const int32_t* pair_tokens, const float* pair_weights,
                                              int32_t width, int32_t pair_count) {
  return catalog_entry(catalog, [&] {
    // pair_results, pair_tokens and pair_weights are the per-pair inputs; token_output is the one
    // buffer written.
    return catalog::moe_scatter_down(stream, token_output, pair_results, pair_tokens, pair_weights,
                                     width, pair_count);
  });
}

}  // extern "C"
