// The flat C entries of the compressed-attention state operations.
#include "kernels/catalog_entry.h"
#include "kernels/compressed_state.h"

using namespace parvelin::kernels;

extern "C" {

// Stores one token's value and score rows in its state slot. For ratio 4, position 6 lands in slot
// 4 + 6 % 4 = 6. For ratio 128, position 300 lands in slot 300 % 128 = 44.
CatalogStatus kernel_catalog_comp_store_one(KernelCatalogHandle catalog, hipStream_t stream,
                                            const float* value_row, const float* score_row,
                                            float* state_values, float* state_scores,
                                            const float* position_embedding, int32_t head_dim,
                                            int32_t ratio, int32_t position) {
  // As in every entry here, the lambda runs inside catalog_entry before it returns, so capturing
  // the arguments by reference is sound.
  return catalog_entry(catalog, [&] {
    return catalog::comp_store_one(stream, value_row, score_row, state_values, state_scores,
                                   position_embedding, head_dim, ratio, position);
  });
}

// Pools the state's group into one compressed row. It is meant for after the store of a group's
// last position, where (position + 1) % ratio == 0, such as position 127 for ratio 128 or
// positions 3, 7, 11 for ratio 4.
CatalogStatus kernel_catalog_comp_pool_emit(KernelCatalogHandle catalog, hipStream_t stream,
                                            float* compressed_row, float* state_values,
                                            float* state_scores, int32_t head_dim, int32_t ratio) {
  return catalog_entry(catalog, [&] {
    return catalog::comp_pool_emit(stream, compressed_row, state_values, state_scores, head_dim,
                                   ratio);
  });
}

// Copies the current ratio-4 group over the previous one. It takes no ratio, so the caller must
// use it only with the ratio-4 state.
CatalogStatus kernel_catalog_comp_shift_ratio4(KernelCatalogHandle catalog, hipStream_t stream,
                                               float* state_values, float* state_scores,
                                               int32_t width) {
  return catalog_entry(catalog, [&] {
    return catalog::comp_shift_ratio4(stream, state_values, state_scores, width);
  });
}

// Row i pools batch tokens start + i * ratio through start + (i + 1) * ratio - 1. For example,
// ratio 4, start 8 and row_count 3 cover positions 8 to 19. With replay 1, row 0's previous group
// comes from the state.
CatalogStatus kernel_catalog_comp_prefill_pool_batch(
    KernelCatalogHandle catalog, hipStream_t stream, float* first_compressed_row,
    const float* batch_values, const float* batch_scores, float* state_values, float* state_scores,
    const float* position_embedding, int32_t head_dim, int32_t ratio, int32_t start_position,
    int32_t row_count, int32_t replay) {
  return catalog_entry(catalog, [&] {
    return catalog::comp_prefill_pool_batch(
        stream, first_compressed_row, batch_values, batch_scores, state_values, state_scores,
        position_embedding, head_dim, ratio, start_position, row_count, replay);
  });
}

// Rebuilds the state from a whole batch so that it matches what storing, pooling and shifting
// token by token would have left.
CatalogStatus kernel_catalog_comp_state_from_batch(
    KernelCatalogHandle catalog, hipStream_t stream, float* state_values, float* state_scores,
    const float* batch_values, const float* batch_scores, const float* position_embedding,
    int32_t head_dim, int32_t ratio, int32_t start_position, int32_t token_count) {
  return catalog_entry(catalog, [&] {
    return catalog::comp_state_from_batch(stream, state_values, state_scores, batch_values,
                                          batch_scores, position_embedding, head_dim, ratio,
                                          start_position, token_count);
  });
}

}  // extern "C"
