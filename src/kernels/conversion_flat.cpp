// The flat C entries of the conversion, quantisation and embedding operations.
#include "kernels/catalog_entry.h"
#include "kernels/conversion.h"

using namespace parvelin::kernels;

extern "C" {

// Converts `count` half-precision values, given as their 16-bit patterns, to floats. Every entry
// here forwards its arguments unchanged through catalog_entry.
CatalogStatus kernel_catalog_f16_to_f32(KernelCatalogHandle catalog, hipStream_t stream, float* out,
                                        const uint16_t* in, int32_t count) {
  return catalog_entry(catalog, [&] { return catalog::f16_to_f32(stream, out, in, count); });
}

// The reverse of the conversion above: floats in, 16-bit half-precision patterns out.
CatalogStatus kernel_catalog_f32_to_f16(KernelCatalogHandle catalog, hipStream_t stream,
                                        uint16_t* out, const float* in, int32_t count) {
  return catalog_entry(catalog, [&] { return catalog::f32_to_f16(stream, out, in, count); });
}

// The count stays int64_t in the C signature too, so callers converting more than 2^31 - 1 values
// need not split the work.
CatalogStatus kernel_catalog_f32_to_f16_i64(KernelCatalogHandle catalog, hipStream_t stream,
                                            uint16_t* out, const float* in, int64_t count) {
  return catalog_entry(catalog, [&] { return catalog::f32_to_f16_i64(stream, out, in, count); });
}

// `vocab_size` is passed through so the validator can bound `token`. The launcher itself never
// receives it.
CatalogStatus kernel_catalog_embedding_lookup_f16(KernelCatalogHandle catalog, hipStream_t stream,
                                                  float* out, const uint16_t* table, int32_t token,
                                                  int32_t dimension, int32_t vocab_size) {
  return catalog_entry(catalog, [&] {
    return catalog::embedding_lookup_f16(stream, out, table, token, dimension, vocab_size);
  });
}

// Quantises one flat run of `count` floats into int8 values plus float scales. The caller owns and
// sizes both output buffers.
CatalogStatus kernel_catalog_quantize_f32_q8(KernelCatalogHandle catalog, hipStream_t stream,
                                             const float* in, int8_t* quants, float* scales,
                                             int32_t count) {
  return catalog_entry(catalog,
                       [&] { return catalog::quantize_f32_q8(stream, in, quants, scales, count); });
}

// The batch form takes `token_count` rows of `dimension` floats each.
CatalogStatus kernel_catalog_quantize_q8_batch(KernelCatalogHandle catalog, hipStream_t stream,
                                               const float* in, int8_t* quants, float* scales,
                                               int32_t dimension, int32_t token_count) {
  return catalog_entry(catalog, [&] {
    return catalog::quantize_q8_batch(stream, in, quants, scales, dimension, token_count);
  });
}

// The output is void*, so the C caller handles the quantised block layout only as opaque bytes.
CatalogStatus kernel_catalog_q8k_quantize_rows(KernelCatalogHandle catalog, hipStream_t stream,
                                               void* out, const float* in, int32_t dimension,
                                               int32_t row_count) {
  return catalog_entry(
      catalog, [&] { return catalog::q8k_quantize_rows(stream, out, in, dimension, row_count); });
}

// Quantises only the rows whose indices appear in `row_indices`, which holds `row_count` entries.
CatalogStatus kernel_catalog_q8k_quantize_indexed(KernelCatalogHandle catalog, hipStream_t stream,
                                                  void* out, const float* in,
                                                  const int32_t* row_indices, int32_t dimension,
                                                  int32_t row_count) {
  return catalog_entry(catalog, [&] {
    return catalog::q8k_quantize_indexed(stream, out, in, row_indices, dimension, row_count);
  });
}

// Expands block-quantised weights into `rows` by `cols` half-precision patterns. The weight bytes
// are passed untyped.
CatalogStatus kernel_catalog_q5k_dequant_to_f16(KernelCatalogHandle catalog, hipStream_t stream,
                                                uint16_t* out, const void* weights, int32_t rows,
                                                int32_t cols) {
  return catalog_entry(
      catalog, [&] { return catalog::q5k_dequant_to_f16(stream, out, weights, rows, cols); });
}

// Same shape as the dequantiser above, for a different block format.
CatalogStatus kernel_catalog_q6k_dequant_to_f16(KernelCatalogHandle catalog, hipStream_t stream,
                                                uint16_t* out, const void* weights, int32_t rows,
                                                int32_t cols) {
  return catalog_entry(
      catalog, [&] { return catalog::q6k_dequant_to_f16(stream, out, weights, rows, cols); });
}

// Same shape again, for the q8_0 format. The weights stay untyped at the C boundary.
CatalogStatus kernel_catalog_q8_0_dequant_to_f16(KernelCatalogHandle catalog, hipStream_t stream,
                                                 uint16_t* out, const void* weights, int32_t rows,
                                                 int32_t cols) {
  return catalog_entry(
      catalog, [&] { return catalog::q8_0_dequant_to_f16(stream, out, weights, rows, cols); });
}

}  // extern "C"
