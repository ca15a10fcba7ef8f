// The flat C entries of the normalisation operations.
#include "kernels/catalog_entry.h"
#include "kernels/norm.h"

using namespace parvelin::kernels;

extern "C" {

// Each norm entry passes the handle and a by-reference lambda to catalog_entry. The entry's
// CatalogStatus comes from the KernelResult of the catalog call.
CatalogStatus kernel_catalog_rms_norm(KernelCatalogHandle catalog, hipStream_t stream,
                                      const float* x, const float* weight, float* out, int32_t n,
                                      float eps) {
  // Forwards x, weight, out in the order catalog::rms_norm declares. This entry does no checking
  // of its own.
  return catalog_entry(catalog, [&] { return catalog::rms_norm(stream, x, weight, out, n, eps); });
}

CatalogStatus kernel_catalog_rms_norm_batch(KernelCatalogHandle catalog, hipStream_t stream,
                                            const float* x, const float* weight, float* out,
                                            int32_t n, int32_t rows, float eps) {
  // n comes before rows. Both are int32_t, so swapping them would compile.
  return catalog_entry(
      catalog, [&] { return catalog::rms_norm_batch(stream, x, weight, out, n, rows, eps); });
}

CatalogStatus kernel_catalog_rms_norm_w_batch(KernelCatalogHandle catalog, hipStream_t stream,
                                              const float* x, const float* weight, float* out,
                                              int32_t n, int32_t rows, float eps) {
  // Its argument list is identical to the rms_norm_batch entry; only the catalog function called
  // differs.
  return catalog_entry(
      catalog, [&] { return catalog::rms_norm_w_batch(stream, x, weight, out, n, rows, eps); });
}

CatalogStatus kernel_catalog_rms_norm_nw(KernelCatalogHandle catalog, hipStream_t stream,
                                         float* out, const float* x, int32_t n, float eps) {
  // out comes before x in the no-weight entries, the reverse of rms_norm.
  return catalog_entry(catalog, [&] { return catalog::rms_norm_nw(stream, out, x, n, eps); });
}

CatalogStatus kernel_catalog_rms_norm_nw_batch(KernelCatalogHandle catalog, hipStream_t stream,
                                               float* out, const float* x, int32_t n, int32_t rows,
                                               float eps) {
  // Keeps the batch order, n then rows, after the out-first layout.
  return catalog_entry(catalog,
                       [&] { return catalog::rms_norm_nw_batch(stream, out, x, n, rows, eps); });
}

CatalogStatus kernel_catalog_rms_prefix_batch(KernelCatalogHandle catalog, hipStream_t stream,
                                              float* x, int32_t row_stride, const float* weight,
                                              int32_t n, int32_t rows, float eps) {
  // x is the buffer written. row_stride is placed between x and weight, separate from n.
  return catalog_entry(catalog, [&] {
    return catalog::rms_prefix_batch(stream, x, row_stride, weight, n, rows, eps);
  });
}

CatalogStatus kernel_catalog_layer_norm(KernelCatalogHandle catalog, hipStream_t stream,
                                        const float* x, const float* weight, const float* bias,
                                        float* out, int32_t n, float eps) {
  // weight comes before bias, and both are const float*, so swapping them would compile.
  return catalog_entry(catalog,
                       [&] { return catalog::layer_norm(stream, x, weight, bias, out, n, eps); });
}

CatalogStatus kernel_catalog_layer_norm_batch(KernelCatalogHandle catalog, hipStream_t stream,
                                              float* x, const float* weight, const float* bias,
                                              int32_t n, int32_t rows, float eps) {
  // The batch layer norm has no out; x is forwarded as the buffer it writes.
  return catalog_entry(
      catalog, [&] { return catalog::layer_norm_batch(stream, x, weight, bias, n, rows, eps); });
}

CatalogStatus kernel_catalog_per_head_rms_nw(KernelCatalogHandle catalog, hipStream_t stream,
                                             float* x, int32_t heads, int32_t head_dim, float eps) {
  // heads then head_dim, both int32_t; their order must match the catalog call.
  return catalog_entry(catalog,
                       [&] { return catalog::per_head_rms_nw(stream, x, heads, head_dim, eps); });
}

CatalogStatus kernel_catalog_per_head_rms_nw_batch(KernelCatalogHandle catalog, hipStream_t stream,
                                                   float* x, int32_t heads, int32_t head_dim,
                                                   int32_t tokens, float eps) {
  // tokens follows head_dim. All three sizes are int32_t and would swap silently.
  return catalog_entry(catalog, [&] {
    return catalog::per_head_rms_nw_batch(stream, x, heads, head_dim, tokens, eps);
  });
}

}  // extern "C"
