// The flat C entries of the elementwise operations.
#include "kernels/catalog_entry.h"
#include "kernels/elementwise.h"

using namespace parvelin::kernels;

extern "C" {

// Every entry hands catalog_entry the catalog handle and a lambda that calls the matching catalog
// validator. catalog_entry yields the CatalogStatus returned to the C caller.
CatalogStatus kernel_catalog_silu_mul(KernelCatalogHandle catalog, hipStream_t stream, float* gate,
                                      const float* up, int32_t n) {
  // The lambda captures the parameters by reference, so catalog_entry must run it before this
  // function returns.
  return catalog_entry(catalog, [&] { return catalog::silu_mul(stream, gate, up, n); });
}

// Same argument order as catalog::silu_mul_batch, with the handle put first.
CatalogStatus kernel_catalog_silu_mul_batch(KernelCatalogHandle catalog, hipStream_t stream,
                                            float* gate, const float* up, int32_t n,
                                            int32_t tokens) {
  return catalog_entry(catalog,
                       [&] { return catalog::silu_mul_batch(stream, gate, up, n, tokens); });
}

// The extern "C" linkage keeps the name unmangled. The C signature is the catalog one with the
// handle and stream first.
CatalogStatus kernel_catalog_vec_add(KernelCatalogHandle catalog, hipStream_t stream, float* out,
                                     const float* a, const float* b, int32_t n) {
  return catalog_entry(catalog, [&] { return catalog::vec_add(stream, out, a, b, n); });
}

// The integer checks, including their order, happen inside catalog::vec_add_batch; this wrapper
// adds none.
CatalogStatus kernel_catalog_vec_add_batch(KernelCatalogHandle catalog, hipStream_t stream,
                                           float* out, const float* a, const float* b, int32_t n,
                                           int32_t tokens) {
  return catalog_entry(catalog,
                       [&] { return catalog::vec_add_batch(stream, out, a, b, n, tokens); });
}

// Shares the signature of the vec_add_batch entry and differs only in the operation it reaches.
CatalogStatus kernel_catalog_vec_add_batch_flat(KernelCatalogHandle catalog, hipStream_t stream,
                                                float* out, const float* a, const float* b,
                                                int32_t n, int32_t tokens) {
  return catalog_entry(catalog,
                       [&] { return catalog::vec_add_batch_flat(stream, out, a, b, n, tokens); });
}

// scale is passed through by value inside the captured lambda.
CatalogStatus kernel_catalog_vec_scaled_add_inplace(KernelCatalogHandle catalog, hipStream_t stream,
                                                    float* y, const float* x, float scale,
                                                    int32_t n) {
  return catalog_entry(catalog,
                       [&] { return catalog::vec_scaled_add_inplace(stream, y, x, scale, n); });
}

// The lambda body spans lines here, but its capture and return follow the same pattern as the
// other entries.
CatalogStatus kernel_catalog_weighted_sum(KernelCatalogHandle catalog, hipStream_t stream,
                                          const float* expert_outputs, const float* weights,
                                          float* out, int32_t n, int32_t count) {
  return catalog_entry(catalog, [&] {
    return catalog::weighted_sum(stream, expert_outputs, weights, out, n, count);
  });
}

// A two-argument operation: the in-place sigmoid of x.
CatalogStatus kernel_catalog_sigmoid(KernelCatalogHandle catalog, hipStream_t stream, float* x,
                                     int32_t n) {
  return catalog_entry(catalog, [&] { return catalog::sigmoid(stream, x, n); });
}

// Last of the elementwise entries. Nothing follows it in the extern "C" block.
CatalogStatus kernel_catalog_sigmoid_mul(KernelCatalogHandle catalog, hipStream_t stream, float* x,
                                         const float* gate, int32_t n) {
  return catalog_entry(catalog, [&] { return catalog::sigmoid_mul(stream, x, gate, n); });
}

}  // extern "C"
