// The launch convention and the wrappers that insert fixed arguments.
#include "backends/shared_gpu/launch.h"

#include <cstdio>

namespace parvelin::shared_gpu {
namespace {

// Passed as the fixed top-k to the indexer top-k launch and to both indexed attention launches, so
// the number of rows selected per token matches what attention reads.
constexpr int32_t kIndexerTopK = 512;
// Used as the layer_norm width, which callers cannot set.
constexpr int32_t kIndexerKeyDim = 128;
// Both RoPE beta values are appended to every rope_tail launch below.
constexpr float kRopeBetaFast = 32.0f;
constexpr float kRopeBetaSlow = 1.0f;

}  // namespace

// Status 0 is success and returns at once. Any other status is printed with the catalog's last
// error text, or "unknown error" when there is none, and then recorded with native_error under the
// operation name.
void report_launch(GpuContext* ctx, const char* operation, CatalogStatus status) {
  if (status == 0) return;
  const char* text = kernel_catalog_last_error();
  if (text == nullptr) text = "unknown error";
  std::fprintf(stderr, "GPU: static kernel launch %s failed (%d): %s\n", operation, status, text);
  native_error(ctx, status, operation, text);
}

// Inserts 0 as the gate matrix offset before up_offset, so the gate matrix is taken from the start
// of each expert's block.
void launch_expert_gate_up_silu(GpuContext* ctx, hipStream_t stream, int32_t fused_type,
                                const uint64_t* expert_table, const float* x, float* out,
                                int32_t experts, int32_t rows, int32_t cols, uint64_t up_offset,
                                int32_t rows_per_block) {
  launch_entry(ctx, "expert_gate_up_silu", kernel_catalog_expert_gate_up_silu, stream, fused_type,
               expert_table, x, out, experts, rows, cols, uint64_t{0}, up_offset, rows_per_block);
}

// The top-k count is fixed at kIndexerTopK and is not taken from the caller.
void launch_indexer_topk_batch(GpuContext* ctx, hipStream_t stream, int32_t* selected,
                               const float* scores, int32_t token_count, int32_t start_position,
                               int32_t score_stride, int32_t sort_width) {
  launch_entry(ctx, "indexer_topk_batch", kernel_catalog_indexer_topk_batch, stream, selected,
               scores, token_count, start_position, score_stride, kIndexerTopK, sort_width);
}

// The uint8_t cache type is widened to int32_t for the kernel argument. The per_expert_input and
// indexed_input flags below are widened the same way.
void launch_kv_write_batch(GpuContext* ctx, hipStream_t stream, void* cache, const float* rows,
                           int32_t start_position, int32_t token_count, int32_t context_length,
                           int32_t width, uint8_t cache_type) {
  launch_entry(ctx, "kv_write_batch", kernel_catalog_kv_write_batch, stream, cache, rows,
               start_position, token_count, context_length, width, int32_t{cache_type});
}

// The normalized width is always 128 values.
void launch_layer_norm(GpuContext* ctx, hipStream_t stream, const float* x, const float* weight,
                       const float* bias, float* out, float eps) {
  launch_entry(ctx, "layer_norm", kernel_catalog_layer_norm, stream, x, weight, bias, out,
               kIndexerKeyDim, eps);
}

void launch_mla_attn_flash_indexed_heads_batch_16(
    GpuContext* ctx, hipStream_t stream, float* output_rows, const float* query_rows,
    const float* raw_kv, const float* compressed_kv, const int32_t* selected_rows,
    int32_t start_position, int32_t token_count, const float* sinks, int32_t heads,
    int32_t head_dim, int32_t window, int32_t row_capacity) {
  launch_entry(ctx, "mla_attn_flash_indexed_heads_batch_16",
               kernel_catalog_mla_attn_flash_indexed_heads_batch_16, stream, output_rows,
               query_rows, raw_kv, compressed_kv, selected_rows, start_position, token_count, sinks,
               heads, head_dim, window, kIndexerTopK, row_capacity);
}

void launch_mla_attn_flash_mixed_indexed(GpuContext* ctx, hipStream_t stream, float* output,
                                         const float* query, const float* raw_kv,
                                         const float* compressed_kv, const int32_t* selected_rows,
                                         int32_t heads, int32_t sequence_length, const float* sinks,
                                         int32_t head_dim, int32_t window) {
  launch_entry(ctx, "mla_attn_flash_mixed_indexed", kernel_catalog_mla_attn_flash_mixed_indexed,
               stream, output, query, raw_kv, compressed_kv, selected_rows, heads, sequence_length,
               kIndexerTopK, sinks, head_dim, window);
}

// A per_expert_input of 0 shares one quantized input across experts, and 1 gives each expert its
// own row, as run_q2k uses for gate/up and down.
void launch_q2k_matvec_dp4a_experts(GpuContext* ctx, hipStream_t stream,
                                    const uint64_t* expert_table, const void* input, float* out,
                                    int32_t experts, int32_t rows, int32_t cols,
                                    uint64_t matrix_offset, uint8_t per_expert_input) {
  launch_entry(ctx, "q2k_matvec_dp4a_experts", kernel_catalog_q2k_matvec_dp4a_experts, stream,
               expert_table, input, out, experts, rows, cols, matrix_offset,
               int32_t{per_expert_input});
}

// An indexed_input flag of 0 or 1 is widened to int32_t. The other arguments pass through in the
// same order.
void launch_q2k_matvec_dp4a_grouped_8(GpuContext* ctx, hipStream_t stream,
                                      const uint64_t* expert_table, const void* input,
                                      const int32_t* token_index, const uint32_t* pair_counts,
                                      const uint32_t* pair_offsets, const uint32_t* tile_offsets,
                                      float* out, int32_t experts, int32_t tile_count, int32_t rows,
                                      int32_t cols, uint64_t matrix_offset, uint8_t indexed_input) {
  launch_entry(ctx, "q2k_matvec_dp4a_grouped_8", kernel_catalog_q2k_matvec_dp4a_grouped_8, stream,
               expert_table, input, token_index, pair_counts, pair_offsets, tile_offsets, out,
               experts, tile_count, rows, cols, matrix_offset, int32_t{indexed_input});
}

// The two beta constants are inserted between mag_factor and inverse.
void launch_rope_tail(GpuContext* ctx, hipStream_t stream, float* x, int32_t rows, int32_t head_dim,
                      int32_t rope_dim, int32_t position, uint64_t trained_context, float base,
                      float freq_scale, float ext_factor, float mag_factor, int32_t inverse) {
  launch_entry(ctx, "rope_tail", kernel_catalog_rope_tail, stream, x, rows, head_dim, rope_dim,
               position, trained_context, base, freq_scale, ext_factor, mag_factor, kRopeBetaFast,
               kRopeBetaSlow, inverse);
}

void launch_rope_tail_batch(GpuContext* ctx, hipStream_t stream, float* x, int32_t rows,
                            int32_t head_dim, int32_t rope_dim, int32_t start_position,
                            int32_t tokens, uint64_t trained_context, float base, float freq_scale,
                            float ext_factor, float mag_factor, int32_t inverse) {
  launch_entry(ctx, "rope_tail_batch", kernel_catalog_rope_tail_batch, stream, x, rows, head_dim,
               rope_dim, start_position, tokens, trained_context, base, freq_scale, ext_factor,
               mag_factor, kRopeBetaFast, kRopeBetaSlow, inverse);
}

// Fixes rows to 1 and inverse to 0, so this variant only rotates forward, one row per token, with
// positions advancing by position_stride.
void launch_rope_tail_batch_stride(GpuContext* ctx, hipStream_t stream, float* x, int32_t head_dim,
                                   int32_t rope_dim, int32_t start_position,
                                   int32_t position_stride, int32_t tokens,
                                   uint64_t trained_context, float base, float freq_scale,
                                   float ext_factor, float mag_factor) {
  launch_entry(ctx, "rope_tail_batch_stride", kernel_catalog_rope_tail_batch_stride, stream, x,
               int32_t{1}, head_dim, rope_dim, start_position, position_stride, tokens,
               trained_context, base, freq_scale, ext_factor, mag_factor, kRopeBetaFast,
               kRopeBetaSlow, int32_t{0});
}

}  // namespace parvelin::shared_gpu
