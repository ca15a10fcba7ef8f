// The flat C entries of the expert matrix-vector operations.
#include "kernels/catalog_entry.h"
#include "kernels/expert_matvec.h"

using namespace parvelin::kernels;

extern "C" {

// Forwards all ten operation arguments in declaration order to catalog::expert_matvec inside the
// catalog_entry lambda.
CatalogStatus kernel_catalog_expert_matvec(KernelCatalogHandle catalog, hipStream_t stream,
                                           int32_t kind, const uint64_t* expert_table,
                                           const float* x, float* out, int32_t experts,
                                           int32_t rows, int32_t cols, uint64_t matrix_offset,
                                           int32_t rows_per_block) {
  // The reference capture requires catalog_entry to call the lambda before this entry returns.
  return catalog_entry(catalog, [&] {
    return catalog::expert_matvec(stream, kind, expert_table, x, out, experts, rows, cols,
                                  matrix_offset, rows_per_block);
  });
}

// kind is replaced here by fused_type, and the single matrix offset by separate gate and up
// offsets.
CatalogStatus kernel_catalog_expert_gate_up_silu(KernelCatalogHandle catalog, hipStream_t stream,
                                                 int32_t fused_type, const uint64_t* expert_table,
                                                 const float* x, float* out, int32_t experts,
                                                 int32_t rows, int32_t cols, uint64_t gate_offset,
                                                 uint64_t up_offset, int32_t rows_per_block) {
  // The check that the up offset lies beyond the gate offset happens inside
  // catalog::expert_gate_up_silu, not here.
  return catalog_entry(catalog, [&] {
    return catalog::expert_gate_up_silu(stream, fused_type, expert_table, x, out, experts, rows,
                                        cols, gate_offset, up_offset, rows_per_block);
  });
}

// The dense form takes direct weight pointers rather than an expert table. Its input arrives
// already quantised as int8 values with float scales.
CatalogStatus kernel_catalog_q8_0_gate_up_silu_dp4a_mw_4(
    KernelCatalogHandle catalog, hipStream_t stream, const void* gate_weights,
    const void* up_weights, const int8_t* input_quants, const float* input_scales, float* out,
    int32_t rows, int32_t cols) {
  // rows and cols are the only integers checked behind this call.
  return catalog_entry(catalog, [&] {
    return catalog::q8_0_gate_up_silu_dp4a_mw_4(stream, gate_weights, up_weights, input_quants,
                                                input_scales, out, rows, cols);
  });
}

}  // extern "C"
