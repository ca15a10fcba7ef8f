// Kernel launch wrappers of the shared GPU host code. Each wrapper launches one kernel catalog
// operation with the context's catalog handle on the given stream and returns nothing: a
// rejected or failed launch prints "GPU: static kernel launch <op> failed (<status>): <text>"
// and is recorded as the context's first error, so a routine can queue a whole layer and look
// at the context's status afterwards.
//
// launch_<op>(ctx, stream, args...) takes the arguments of kernel_catalog_<op> after the handle
// and the stream; the wrappers declared explicitly below insert fixed arguments.
#pragma once

#include <cstdint>

#include "backends/shared_gpu/context.h"
#include "kernels/kernel_catalog.h"

namespace parvelin::shared_gpu {

// The launch convention: a non-zero catalog status is printed with the catalog's last error
// and recorded (operation, text) when the context has no error yet.
void report_launch(GpuContext* ctx, const char* operation, CatalogStatus status);

template <class Entry, class... Args>
void launch_entry(GpuContext* ctx, const char* operation, Entry entry, hipStream_t stream,
                  Args... args) {
  report_launch(ctx, operation, entry(ctx != nullptr ? ctx->catalog : nullptr, stream, args...));
}

#define PARVELIN_LAUNCH_WRAPPER(op)                                     \
  template <class... Args>                                              \
  void launch_##op(GpuContext* ctx, hipStream_t stream, Args... args) { \
    launch_entry(ctx, #op, kernel_catalog_##op, stream, args...);       \
  }

PARVELIN_LAUNCH_WRAPPER(comp_pool_emit)
PARVELIN_LAUNCH_WRAPPER(comp_prefill_pool_batch)
PARVELIN_LAUNCH_WRAPPER(comp_shift_ratio4)
PARVELIN_LAUNCH_WRAPPER(comp_state_from_batch)
PARVELIN_LAUNCH_WRAPPER(comp_store_one)
PARVELIN_LAUNCH_WRAPPER(expert_matvec)
PARVELIN_LAUNCH_WRAPPER(f32_matvec_batch)
PARVELIN_LAUNCH_WRAPPER(f32_to_f16)
PARVELIN_LAUNCH_WRAPPER(f32_to_f16_i64)
PARVELIN_LAUNCH_WRAPPER(hc_post_batch)
PARVELIN_LAUNCH_WRAPPER(hc_pre_fused_batch)
PARVELIN_LAUNCH_WRAPPER(indexer_hadamard_fp4)
PARVELIN_LAUNCH_WRAPPER(indexer_scores_batch)
PARVELIN_LAUNCH_WRAPPER(indexer_scores_dsa)
PARVELIN_LAUNCH_WRAPPER(indexer_scores_dsa_batch)
PARVELIN_LAUNCH_WRAPPER(indexer_scores_one)
PARVELIN_LAUNCH_WRAPPER(indexer_topk_dsa_batch)
PARVELIN_LAUNCH_WRAPPER(indexer_topk_pow2)
PARVELIN_LAUNCH_WRAPPER(indexer_topk_simple)
PARVELIN_LAUNCH_WRAPPER(kv_cache_write_batch)
PARVELIN_LAUNCH_WRAPPER(layer_norm_batch)
PARVELIN_LAUNCH_WRAPPER(mla_attn_absorbed_core_batch)
PARVELIN_LAUNCH_WRAPPER(mla_attn_absorbed_indexed_core_batch)
PARVELIN_LAUNCH_WRAPPER(mla_attn_flash)
PARVELIN_LAUNCH_WRAPPER(mla_attn_flash_heads_batch_16)
PARVELIN_LAUNCH_WRAPPER(mla_attn_flash_mixed_dense)
PARVELIN_LAUNCH_WRAPPER(moe_scatter_down)
PARVELIN_LAUNCH_WRAPPER(per_head_rms_nw_batch)
PARVELIN_LAUNCH_WRAPPER(q2k_batch_contig_8)
PARVELIN_LAUNCH_WRAPPER(q2k_batch_indexed_8)
PARVELIN_LAUNCH_WRAPPER(q5k_dequant_to_f16)
PARVELIN_LAUNCH_WRAPPER(q6k_dequant_to_f16)
PARVELIN_LAUNCH_WRAPPER(q8_0_dequant_to_f16)
PARVELIN_LAUNCH_WRAPPER(q8_0_gate_up_silu_dp4a_mw_4)
PARVELIN_LAUNCH_WRAPPER(q8_matvec_batch)
PARVELIN_LAUNCH_WRAPPER(q8k_quantize_indexed)
PARVELIN_LAUNCH_WRAPPER(q8k_quantize_rows)
PARVELIN_LAUNCH_WRAPPER(quantize_f32_q8)
PARVELIN_LAUNCH_WRAPPER(quantize_q8_batch)
PARVELIN_LAUNCH_WRAPPER(rms_norm)
PARVELIN_LAUNCH_WRAPPER(rms_norm_batch)
PARVELIN_LAUNCH_WRAPPER(rms_norm_nw_batch)
PARVELIN_LAUNCH_WRAPPER(rms_norm_w_batch)
PARVELIN_LAUNCH_WRAPPER(rms_prefix_batch)
PARVELIN_LAUNCH_WRAPPER(rope_neox)
PARVELIN_LAUNCH_WRAPPER(rope_neox_batch)
PARVELIN_LAUNCH_WRAPPER(router_act_batch)
PARVELIN_LAUNCH_WRAPPER(sigmoid)
PARVELIN_LAUNCH_WRAPPER(silu_mul)
PARVELIN_LAUNCH_WRAPPER(vec_add_batch)
PARVELIN_LAUNCH_WRAPPER(vec_scaled_add_inplace)
PARVELIN_LAUNCH_WRAPPER(weighted_sum)

#undef PARVELIN_LAUNCH_WRAPPER

// ---- Wrappers with fixed arguments ----

// The fused gate/up/SiLU expert product, gate matrix at offset 0 of every expert.
void launch_expert_gate_up_silu(GpuContext* ctx, hipStream_t stream, int32_t fused_type,
                                const uint64_t* expert_table, const float* x, float* out,
                                int32_t experts, int32_t rows, int32_t cols, uint64_t up_offset,
                                int32_t rows_per_block);
// Top-512 selection per token.
void launch_indexer_topk_batch(GpuContext* ctx, hipStream_t stream, int32_t* selected,
                               const float* scores, int32_t token_count, int32_t start_position,
                               int32_t score_stride, int32_t sort_width);
void launch_kv_write_batch(GpuContext* ctx, hipStream_t stream, void* cache, const float* rows,
                           int32_t start_position, int32_t token_count, int32_t context_length,
                           int32_t width, uint8_t cache_type);
// Layer norm over the 128 values of one indexer key.
void launch_layer_norm(GpuContext* ctx, hipStream_t stream, const float* x, const float* weight,
                       const float* bias, float* out, float eps);
void launch_mla_attn_flash_indexed_heads_batch_16(
    GpuContext* ctx, hipStream_t stream, float* output_rows, const float* query_rows,
    const float* raw_kv, const float* compressed_kv, const int32_t* selected_rows,
    int32_t start_position, int32_t token_count, const float* sinks, int32_t heads,
    int32_t head_dim, int32_t window, int32_t row_capacity);
void launch_mla_attn_flash_mixed_indexed(GpuContext* ctx, hipStream_t stream, float* output,
                                         const float* query, const float* raw_kv,
                                         const float* compressed_kv, const int32_t* selected_rows,
                                         int32_t heads, int32_t sequence_length, const float* sinks,
                                         int32_t head_dim, int32_t window);
void launch_q2k_matvec_dp4a_experts(GpuContext* ctx, hipStream_t stream,
                                    const uint64_t* expert_table, const void* input, float* out,
                                    int32_t experts, int32_t rows, int32_t cols,
                                    uint64_t matrix_offset, uint8_t per_expert_input);
void launch_q2k_matvec_dp4a_grouped_8(GpuContext* ctx, hipStream_t stream,
                                      const uint64_t* expert_table, const void* input,
                                      const int32_t* token_index, const uint32_t* pair_counts,
                                      const uint32_t* pair_offsets, const uint32_t* tile_offsets,
                                      float* out, int32_t experts, int32_t tile_count, int32_t rows,
                                      int32_t cols, uint64_t matrix_offset, uint8_t indexed_input);
// Rotary tails with beta-fast 32 and beta-slow 1.
void launch_rope_tail(GpuContext* ctx, hipStream_t stream, float* x, int32_t rows, int32_t head_dim,
                      int32_t rope_dim, int32_t position, uint64_t trained_context, float base,
                      float freq_scale, float ext_factor, float mag_factor, int32_t inverse);
void launch_rope_tail_batch(GpuContext* ctx, hipStream_t stream, float* x, int32_t rows,
                            int32_t head_dim, int32_t rope_dim, int32_t start_position,
                            int32_t tokens, uint64_t trained_context, float base, float freq_scale,
                            float ext_factor, float mag_factor, int32_t inverse);
// One head per row, forward rotation.
void launch_rope_tail_batch_stride(GpuContext* ctx, hipStream_t stream, float* x, int32_t head_dim,
                                   int32_t rope_dim, int32_t start_position,
                                   int32_t position_stride, int32_t tokens,
                                   uint64_t trained_context, float base, float freq_scale,
                                   float ext_factor, float mag_factor);

// ---- Wrappers with behaviour of their own ----

// y = W x (rows x cols) with the matrix-vector kernel of the weight's GGML type; single-row
// kernels for fewer than 8 rows or when the settings ask for them. Other types launch nothing.
void matvec_dispatch(GpuContext* ctx, hipStream_t stream, const void* weights, int32_t weight_type,
                     const float* x, float* y, int32_t rows, int32_t cols);

// As matvec_dispatch, but Q8_0 weights of 8 rows or more use the int8 dot-product kernels on
// the input already quantised into (q8, q8_scales).
void matvec_q8_dispatch(GpuContext* ctx, hipStream_t stream, const void* weights,
                        int32_t weight_type, const float* x, const int8_t* q8,
                        const float* q8_scales, float* y, int32_t rows, int32_t cols);

// y (batch x rows) = x (batch x cols) W^T for F16 W (rows x cols) through hipBLAS on the main
// stream, x converted into the context's F16 input scratch first. False when not possible
// (no weights, no hipBLAS, no scratch large enough) or when the GEMM failed; records nothing.
bool f16_gemm(GpuContext* ctx, const uint16_t* weights, const float* x, float* y, int32_t rows,
              int32_t cols, int32_t batch);

// Batched F16 product: the hipBLAS GEMM when enabled and it succeeds, else the catalog kernel.
void launch_f16_matvec_batch(GpuContext* ctx, hipStream_t stream, const uint16_t* weights,
                             const float* x, float* y, int32_t rows, int32_t cols, int32_t batch);

// Two projections of one input: one fused launch when both are F16 with 8 rows or more, else
// two typed products.
void launch_f16_matvec_pair_coop(GpuContext* ctx, hipStream_t stream, const void* weights_1,
                                 int32_t type_1, float* y1, const void* weights_2, int32_t type_2,
                                 float* y2, const float* x, int32_t rows, int32_t cols);

// A new device buffer of rows x cols F16 values holding the dequantised Q8_0 source, or null
// (cols not a multiple of 32, no source, empty shape, allocation failure). Caller owns it.
uint16_t* dequant_q8_0_to_new_f16(GpuContext* ctx, hipStream_t stream, const void* source,
                                  int32_t rows, int32_t cols);

}  // namespace parvelin::shared_gpu
