// The flat C entries of the rotary embedding operations.
#include "kernels/catalog_entry.h"
#include "kernels/rope.h"

using namespace parvelin::kernels;

extern "C" {

// Each entry here forwards its arguments unchanged to the catalog function of the same name,
// inside the lambda given to catalog_entry along with the handle.
CatalogStatus kernel_catalog_rope_neox(KernelCatalogHandle catalog, hipStream_t stream, float* x,
                                       int32_t vector_count, int32_t head_dim, int32_t offset,
                                       int32_t rope_dim, int32_t position, float base,
                                       int32_t mode) {
  // The lambda captures by reference, so it reads the caller's arguments directly.
  return catalog_entry(catalog, [&] {
    return catalog::rope_neox(stream, x, vector_count, head_dim, offset, rope_dim, position, base,
                              mode);
  });
}

// row_stride comes before vector_count, matching catalog::rope_neox_batch; these are two int32
// arguments, so swapping them would go unnoticed.
CatalogStatus kernel_catalog_rope_neox_batch(KernelCatalogHandle catalog, hipStream_t stream,
                                             float* x, int32_t row_stride, int32_t vector_count,
                                             int32_t head_dim, int32_t offset, int32_t rope_dim,
                                             int32_t start_position, int32_t tokens, float base,
                                             int32_t mode) {
  return catalog_entry(catalog, [&] {
    return catalog::rope_neox_batch(stream, x, row_stride, vector_count, head_dim, offset, rope_dim,
                                    start_position, tokens, base, mode);
  });
}

// The seven YaRN values arrive as separate scalars and are packed into a YarnParams inside the
// lambda.
CatalogStatus kernel_catalog_rope_tail(KernelCatalogHandle catalog, hipStream_t stream, float* x,
                                       int32_t rows, int32_t head_dim, int32_t rope_dim,
                                       int32_t position, uint64_t trained_context, float base,
                                       float freq_scale, float ext_factor, float mag_factor,
                                       float beta_fast, float beta_slow, int32_t inverse) {
  return catalog_entry(catalog, [&] {
    // The brace order must follow YarnParams: trained_context, base, freq_scale, ext_factor,
    // mag_factor, beta_fast, beta_slow; six of these are float, so a wrong order still compiles.
    const YarnParams yarn{trained_context, base,      freq_scale, ext_factor,
                          mag_factor,      beta_fast, beta_slow};
    return catalog::rope_tail(stream, x, rows, head_dim, rope_dim, position, yarn, inverse);
  });
}

// Same as kernel_catalog_rope_tail, with start_position and tokens in place of position.
CatalogStatus kernel_catalog_rope_tail_batch(KernelCatalogHandle catalog, hipStream_t stream,
                                             float* x, int32_t rows, int32_t head_dim,
                                             int32_t rope_dim, int32_t start_position,
                                             int32_t tokens, uint64_t trained_context, float base,
                                             float freq_scale, float ext_factor, float mag_factor,
                                             float beta_fast, float beta_slow, int32_t inverse) {
  return catalog_entry(catalog, [&] {
    const YarnParams yarn{trained_context, base,      freq_scale, ext_factor,
                          mag_factor,      beta_fast, beta_slow};
    return catalog::rope_tail_batch(stream, x, rows, head_dim, rope_dim, start_position, tokens,
                                    yarn, inverse);
  });
}

// Strided form: heads replaces rows, and position_stride follows start_position; both pass on as
// given.
CatalogStatus kernel_catalog_rope_tail_batch_stride(
    KernelCatalogHandle catalog, hipStream_t stream, float* x, int32_t heads, int32_t head_dim,
    int32_t rope_dim, int32_t start_position, int32_t position_stride, int32_t tokens,
    uint64_t trained_context, float base, float freq_scale, float ext_factor, float mag_factor,
    float beta_fast, float beta_slow, int32_t inverse) {
  return catalog_entry(catalog, [&] {
    // Built the same way as in the two entries above, in field order.
    const YarnParams yarn{trained_context, base,      freq_scale, ext_factor,
                          mag_factor,      beta_fast, beta_slow};
    // inverse stays an int32 all the way to the launcher.
    return catalog::rope_tail_batch_stride(stream, x, heads, head_dim, rope_dim, start_position,
                                           position_stride, tokens, yarn, inverse);
  });
}

}  // extern "C"
