// The flat C entries of the dense matrix-vector operations.
#include "kernels/catalog_entry.h"
#include "kernels/matvec.h"

using namespace parvelin::kernels;

extern "C" {

// C linkage keeps the name unmangled, so the parameters must stay C-compatible types. The lambda
// captures every argument by reference, and those references are valid only while this frame is
// live. catalog_entry must therefore invoke the lambda before it returns.
CatalogStatus kernel_catalog_f32_matvec(KernelCatalogHandle catalog, hipStream_t stream,
                                        const float* weights, const float* x, float* out,
                                        int32_t rows, int32_t cols) {
  // catalog is the only argument that catalog_entry receives directly. The rest reach
  // catalog::f32_matvec inside the lambda unchanged and in the same order.
  return catalog_entry(catalog,
                       [&] { return catalog::f32_matvec(stream, weights, x, out, rows, cols); });
}

// Same argument list as the plain f32 entry. The coop operation is chosen only by calling this
// entry.
CatalogStatus kernel_catalog_f32_matvec_coop(KernelCatalogHandle catalog, hipStream_t stream,
                                             const float* weights, const float* x, float* out,
                                             int32_t rows, int32_t cols) {
  return catalog_entry(
      catalog, [&] { return catalog::f32_matvec_coop(stream, weights, x, out, rows, cols); });
}

// f16 weights cross the C boundary as uint16_t bit patterns, so C callers get no type check that
// separates them from bf16.
CatalogStatus kernel_catalog_f16_matvec(KernelCatalogHandle catalog, hipStream_t stream,
                                        const uint16_t* weights, const float* x, float* out,
                                        int32_t rows, int32_t cols) {
  return catalog_entry(catalog,
                       [&] { return catalog::f16_matvec(stream, weights, x, out, rows, cols); });
}

// As kernel_error.h states, an error's display text reaches the last-error slot. That slot is
// thread_local, so catalog_last_error must be read on the same thread that made this call.
CatalogStatus kernel_catalog_f16_matvec_coop(KernelCatalogHandle catalog, hipStream_t stream,
                                             const uint16_t* weights, const float* x, float* out,
                                             int32_t rows, int32_t cols) {
  return catalog_entry(
      catalog, [&] { return catalog::f16_matvec_coop(stream, weights, x, out, rows, cols); });
}

// Takes the same uint16_t weights as the f16 entry. Passing f16 data here compiles, because only
// the entry name tells the two formats apart.
CatalogStatus kernel_catalog_bf16_matvec(KernelCatalogHandle catalog, hipStream_t stream,
                                         const uint16_t* weights, const float* x, float* out,
                                         int32_t rows, int32_t cols) {
  return catalog_entry(catalog,
                       [&] { return catalog::bf16_matvec(stream, weights, x, out, rows, cols); });
}

// The bf16 coop form, with the same uint16_t convention as its plain sibling.
CatalogStatus kernel_catalog_bf16_matvec_coop(KernelCatalogHandle catalog, hipStream_t stream,
                                              const uint16_t* weights, const float* x, float* out,
                                              int32_t rows, int32_t cols) {
  return catalog_entry(
      catalog, [&] { return catalog::bf16_matvec_coop(stream, weights, x, out, rows, cols); });
}

// Quantized weights are taken as const void*, so C callers can pass any block buffer without a
// cast. No element type is checked at this boundary.
CatalogStatus kernel_catalog_q4k_matvec_single(KernelCatalogHandle catalog, hipStream_t stream,
                                               const void* weights, const float* x, float* out,
                                               int32_t rows, int32_t cols) {
  return catalog_entry(
      catalog, [&] { return catalog::q4k_matvec_single(stream, weights, x, out, rows, cols); });
}

CatalogStatus kernel_catalog_q4k_matvec_coop(KernelCatalogHandle catalog, hipStream_t stream,
                                             const void* weights, const float* x, float* out,
                                             int32_t rows, int32_t cols) {
  return catalog_entry(
      catalog, [&] { return catalog::q4k_matvec_coop(stream, weights, x, out, rows, cols); });
}

// rows and cols are both int32_t, so a call that swaps them compiles, and nothing at this layer
// catches the swap.
CatalogStatus kernel_catalog_q5k_matvec_single(KernelCatalogHandle catalog, hipStream_t stream,
                                               const void* weights, const float* x, float* out,
                                               int32_t rows, int32_t cols) {
  return catalog_entry(
      catalog, [&] { return catalog::q5k_matvec_single(stream, weights, x, out, rows, cols); });
}

// The q5k entries mirror the q4k pair argument for argument.
CatalogStatus kernel_catalog_q5k_matvec_coop(KernelCatalogHandle catalog, hipStream_t stream,
                                             const void* weights, const float* x, float* out,
                                             int32_t rows, int32_t cols) {
  return catalog_entry(
      catalog, [&] { return catalog::q5k_matvec_coop(stream, weights, x, out, rows, cols); });
}

// Uses the same void* weight convention as the q4k and q5k entries.
CatalogStatus kernel_catalog_q6k_matvec_single(KernelCatalogHandle catalog, hipStream_t stream,
                                               const void* weights, const float* x, float* out,
                                               int32_t rows, int32_t cols) {
  return catalog_entry(
      catalog, [&] { return catalog::q6k_matvec_single(stream, weights, x, out, rows, cols); });
}

// For each K-quant format, the single and coop entries share one signature, so only the name picks
// between them.
CatalogStatus kernel_catalog_q6k_matvec_coop(KernelCatalogHandle catalog, hipStream_t stream,
                                             const void* weights, const float* x, float* out,
                                             int32_t rows, int32_t cols) {
  return catalog_entry(
      catalog, [&] { return catalog::q6k_matvec_coop(stream, weights, x, out, rows, cols); });
}

// The only float-input q8_0 entry. The dp4a entries below take pre-quantized input instead.
CatalogStatus kernel_catalog_q8_0_matvec_coop(KernelCatalogHandle catalog, hipStream_t stream,
                                              const void* weights, const float* x, float* out,
                                              int32_t rows, int32_t cols) {
  return catalog_entry(
      catalog, [&] { return catalog::q8_0_matvec_coop(stream, weights, x, out, rows, cols); });
}

// weights_a and weights_b share x, rows and cols. They and out_a/out_b are forwarded by position,
// so swapping either pair at the call site goes unnoticed.
CatalogStatus kernel_catalog_f16_matvec_pair_coop(KernelCatalogHandle catalog, hipStream_t stream,
                                                  const uint16_t* weights_a,
                                                  const uint16_t* weights_b, const float* x,
                                                  float* out_a, float* out_b, int32_t rows,
                                                  int32_t cols) {
  return catalog_entry(catalog, [&] {
    return catalog::f16_matvec_pair_coop(stream, weights_a, weights_b, x, out_a, out_b, rows, cols);
  });
}

// token_count is forwarded after rows and cols, in the order the catalog function declares.
CatalogStatus kernel_catalog_f32_matvec_batch(KernelCatalogHandle catalog, hipStream_t stream,
                                              const float* weights, const float* x, float* out,
                                              int32_t rows, int32_t cols, int32_t token_count) {
  return catalog_entry(catalog, [&] {
    return catalog::f32_matvec_batch(stream, weights, x, out, rows, cols, token_count);
  });
}

// Differs from the f32 batch entry only in its uint16_t weights.
CatalogStatus kernel_catalog_f16_matvec_batch(KernelCatalogHandle catalog, hipStream_t stream,
                                              const uint16_t* weights, const float* x, float* out,
                                              int32_t rows, int32_t cols, int32_t token_count) {
  return catalog_entry(catalog, [&] {
    return catalog::f16_matvec_batch(stream, weights, x, out, rows, cols, token_count);
  });
}

// Takes int8_t input_quants and float input_scales in place of a float x. Both pointers go to the
// catalog operation untouched.
CatalogStatus kernel_catalog_q8_matvec_batch(KernelCatalogHandle catalog, hipStream_t stream,
                                             const void* weights, const int8_t* input_quants,
                                             const float* input_scales, float* out, int32_t rows,
                                             int32_t cols, int32_t token_count) {
  return catalog_entry(catalog, [&] {
    return catalog::q8_matvec_batch(stream, weights, input_quants, input_scales, out, rows, cols,
                                    token_count);
  });
}

// Takes the same pre-quantized input pair as the batch entry, without token_count.
CatalogStatus kernel_catalog_q8_0_matvec_dp4a(KernelCatalogHandle catalog, hipStream_t stream,
                                              const void* weights, const int8_t* input_quants,
                                              const float* input_scales, float* out, int32_t rows,
                                              int32_t cols) {
  return catalog_entry(catalog, [&] {
    return catalog::q8_0_matvec_dp4a(stream, weights, input_quants, input_scales, out, rows, cols);
  });
}

// Same parameters as kernel_catalog_q8_0_matvec_dp4a. The entry name alone selects the mw_4
// operation.
CatalogStatus kernel_catalog_q8_0_matvec_dp4a_mw_4(KernelCatalogHandle catalog, hipStream_t stream,
                                                   const void* weights, const int8_t* input_quants,
                                                   const float* input_scales, float* out,
                                                   int32_t rows, int32_t cols) {
  return catalog_entry(catalog, [&] {
    return catalog::q8_0_matvec_dp4a_mw_4(stream, weights, input_quants, input_scales, out, rows,
                                          cols);
  });
}

// groups comes before rows and cols, matching the order of catalog::q8_0_grouped_matvec_coop. All
// three are int32_t, so no type check enforces that order.
CatalogStatus kernel_catalog_q8_0_grouped_matvec_coop(KernelCatalogHandle catalog,
                                                      hipStream_t stream, const void* weights,
                                                      const float* x, float* out, int32_t groups,
                                                      int32_t rows, int32_t cols) {
  return catalog_entry(catalog, [&] {
    return catalog::q8_0_grouped_matvec_coop(stream, weights, x, out, groups, rows, cols);
  });
}

}  // extern "C"
