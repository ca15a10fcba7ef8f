// The flat C entries of the hyper-connection operations.
#include "kernels/catalog_entry.h"
#include "kernels/hyper_connection.h"

using namespace parvelin::kernels;

extern "C" {

// Exported with C linkage, so the symbol is unmangled and can be called through a plain C
// interface. The catalog::hc_init behind it checks only n > 0 and 1 <= n_hc <= kHcMaxStreams
// before it launches.
CatalogStatus kernel_catalog_hc_init(KernelCatalogHandle catalog, hipStream_t stream, float* state,
                                     const float* embedding, int32_t n, int32_t n_hc) {
  // The lambda captures the arguments by reference, so they are valid only while this call is
  // running. catalog_entry receives the handle and a lambda that yields the operation's
  // KernelResult, and its return value goes straight back to the C caller.
  return catalog_entry(catalog,
                       [&] { return catalog::hc_init(stream, state, embedding, n, n_hc); });
}

// Besides the dimension checks, the batched form rejects token_count <= 0. Dimension errors are
// reported first, so n_hc = 0 with token_count = 0 gives the n_hc message.
CatalogStatus kernel_catalog_hc_init_batch(KernelCatalogHandle catalog, hipStream_t stream,
                                           float* states, const float* embeddings, int32_t n,
                                           int32_t n_hc, int32_t token_count) {
  return catalog_entry(catalog, [&] {
    return catalog::hc_init_batch(stream, states, embeddings, n, n_hc, token_count);
  });
}

// Single-token fused pre step. Downstream, only n and n_hc are checked; eps and every pointer
// reach the launcher as given.
CatalogStatus kernel_catalog_hc_pre_fused(KernelCatalogHandle catalog, hipStream_t stream,
                                          float* block_input, float* split, const float* state,
                                          const float* mix_logits, const float* block_scale,
                                          const float* block_base, const float* norm_weight,
                                          int32_t n, int32_t n_hc, float eps) {
  // Every entry in this file follows the same shape: one lambda that forwards all arguments in
  // declaration order to the catalog function of the same name.
  return catalog_entry(catalog, [&] {
    return catalog::hc_pre_fused(stream, block_input, split, state, mix_logits, block_scale,
                                 block_base, norm_weight, n, n_hc, eps);
  });
}

// mix_dim must equal n_hc * (2 + n_hc). For n_hc = 4 that is 24: 4 pre, 4 post and 16 combination
// values per token. A mismatch is reported after the dimension checks and before the token-count
// check.
CatalogStatus kernel_catalog_hc_pre_fused_batch(KernelCatalogHandle catalog, hipStream_t stream,
                                                float* block_inputs, float* splits,
                                                const float* states, const float* mix_logits,
                                                const float* block_scale, const float* block_base,
                                                const float* norm_weight, int32_t n, int32_t n_hc,
                                                int32_t mix_dim, int32_t token_count, float eps) {
  return catalog_entry(catalog, [&] {
    return catalog::hc_pre_fused_batch(stream, block_inputs, splits, states, mix_logits,
                                       block_scale, block_base, norm_weight, n, n_hc, mix_dim,
                                       token_count, eps);
  });
}

// Single-token post step. Here post_weights and combination come as separate arrays, while the
// batched form reads both out of the split rows.
CatalogStatus kernel_catalog_hc_post(KernelCatalogHandle catalog, hipStream_t stream,
                                     float* next_state, const float* block_output,
                                     const float* state, const float* post_weights,
                                     const float* combination, int32_t n, int32_t n_hc) {
  return catalog_entry(catalog, [&] {
    return catalog::hc_post(stream, next_state, block_output, state, post_weights, combination, n,
                            n_hc);
  });
}

// Takes the same dimension, mix_dim and token-count checks as the batched pre step, so a split
// buffer made for a given n_hc and mix_dim meets both.
CatalogStatus kernel_catalog_hc_post_batch(KernelCatalogHandle catalog, hipStream_t stream,
                                           float* next_states, const float* block_outputs,
                                           const float* states, const float* splits, int32_t n,
                                           int32_t n_hc, int32_t mix_dim, int32_t token_count) {
  return catalog_entry(catalog, [&] {
    return catalog::hc_post_batch(stream, next_states, block_outputs, states, splits, n, n_hc,
                                  mix_dim, token_count);
  });
}

// The serial and parallel output-weight entries have identical arguments and identical checks
// (dimensions only, eps unchecked). Which one to call is left to the caller.
CatalogStatus kernel_catalog_output_hc_weights_serial(KernelCatalogHandle catalog,
                                                      hipStream_t stream, float* weights,
                                                      const float* state, const float* projection,
                                                      const float* scale, const float* base,
                                                      int32_t n, int32_t n_hc, float eps) {
  return catalog_entry(catalog, [&] {
    return catalog::output_hc_weights_serial(stream, weights, state, projection, scale, base, n,
                                             n_hc, eps);
  });
}

// Same contract as the serial entry; only the launcher reached at the end differs.
CatalogStatus kernel_catalog_output_hc_weights_parallel(KernelCatalogHandle catalog,
                                                        hipStream_t stream, float* weights,
                                                        const float* state, const float* projection,
                                                        const float* scale, const float* base,
                                                        int32_t n, int32_t n_hc, float eps) {
  return catalog_entry(catalog, [&] {
    return catalog::output_hc_weights_parallel(stream, weights, state, projection, scale, base, n,
                                               n_hc, eps);
  });
}

// Validated like the other single-token operations: n and n_hc only, with no token count.
CatalogStatus kernel_catalog_hc_wsum(KernelCatalogHandle catalog, hipStream_t stream, float* hidden,
                                     const float* state, const float* weights, int32_t n,
                                     int32_t n_hc) {
  return catalog_entry(catalog,
                       [&] { return catalog::hc_wsum(stream, hidden, state, weights, n, n_hc); });
}

}  // extern "C"
