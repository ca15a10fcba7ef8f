// The routed experts of a batched prefill. A small batch computes every (token, slot) pair
// against its expert directly. A large one sorts the pairs by expert and cuts each expert's run
// into tiles of up to 16 pairs, so that one read of an expert's weights serves a whole tile.
// Either way the routing weight is applied once, in the gate/up step.
#include "backends/qwen35moe/gpu/q35_decode.h"
#include "backends/qwen35moe/gpu/q35_prefill.h"
#include "backends/qwen35moe/gpu/q35_sizes.h"

namespace parvelin::qwen35moe {
namespace {

// Runs the routed experts of one layer from the ids and weights left in the selected-experts
// buffers, and adds them and the shared expert's output into the residual.
// q35_prefill_routed_experts picks the path with kPrefillBatchThreshold, the same threshold that
// puts a large batch's shared expert on the second stream. The per-pair path reuses the norm's Q8
// buffers for the expert intermediate and needs no wait, because a small batch's shared expert ran
// earlier on the main stream. The tiled path sorts the pairs on the device, runs gate/up and down
// per tile, and waits for the shared expert's event only before the final reduction, so the routed
// work can overlap it.
bool per_pair_experts(QwenGpuContext& ctx, int32_t n, uint64_t gate_bytes, uint64_t up_bytes,
                      const ExpertAddress* table) {
  const QwenShape& s = ctx.shape;
  PrefillBuffers& b = ctx.prefill;
  // Pairs are tokens times experts per token: 4 tokens with 8 experts each give 32 pairs.
  const uint32_t pairs = static_cast<uint32_t>(n) * s.experts_used;
  const int hidden = static_cast<int>(s.embedding);
  const int width = static_cast<int>(s.expert_hidden);
  const int per_token = static_cast<int>(s.experts_used);
  // The shared expert of a small batch has already read "prefill Q8 input" on this stream, so
  // the pairs' activations may take its place.
  if (!q35_hip_ok(ctx,
                  launch_q35_kernel_rocmfp4_expert_gate_up_batch<true>(
                      dim3(4, pairs), dim3(32, 8), ctx.main_stream, table, b.selected_experts.get(),
                      b.selected_weights.get(), b.q8_input.get(), b.q8_scales.get(),
                      b.expert_intermediate.get(), static_cast<int>(pairs), width, hidden,
                      per_token, gate_bytes),
                  "batched ROCmFP4 expert gate/up") ||
      !q35_check_catalog(
          ctx,
          kernel_catalog_quantize_q8_batch(ctx.catalog, ctx.main_stream,
                                           b.expert_intermediate.get(), b.q8_input.get(),
                                           b.q8_scales.get(), width, static_cast<int32_t>(pairs)),
          "batched Q8 input quantization") ||
      !q35_hip_ok(ctx,
                  hipMemsetAsync(b.expert_output.get(), 0,
                                 uint64_t(n) * s.embedding * sizeof(float), ctx.main_stream),
                  "clearing prefill expert output") ||
      !q35_hip_ok(
          ctx,
          launch_q35_kernel_rocmfp4_expert_down_batch<true>(
              dim3(16, pairs), dim3(32, 8), ctx.main_stream, table, b.selected_experts.get(),
              b.q8_input.get(), b.q8_scales.get(), b.expert_output.get(), static_cast<int>(pairs),
              hidden, width, per_token, gate_bytes + up_bytes),
          "batched ROCmFP4 expert down") ||
      !q35_prefill_profile_mark(ctx, kRoutedIoPhase)) {
    return false;
  }
  float* out = b.expert_output.get();
  float* residual = b.residual.get();
  // The routed output first gains the shared output, then the sum is added to the residual, in
  // place.
  if (!q35_check_catalog(ctx,
                         kernel_catalog_vec_add_batch(ctx.catalog, ctx.main_stream, out, out,
                                                      b.shared_output.get(), hidden, n),
                         "batched vec_add") ||
      !q35_check_catalog(ctx,
                         kernel_catalog_vec_add_batch(ctx.catalog, ctx.main_stream, residual,
                                                      residual, out, hidden, n),
                         "batched vec_add")) {
    return false;
  }
  return q35_prefill_profile_mark(ctx, kResidualPhase);
}

// Counts, offsets, the pairs ordered by expert and the tile list, all on the device.
bool sort_pairs(QwenGpuContext& ctx, uint32_t pairs) {
  const QwenShape& s = ctx.shape;
  PrefillBuffers& b = ctx.prefill;
  hipStream_t stream = ctx.main_stream;
  // The counts buffer has experts + 1 entries. The steps must run in this order on one stream:
  // counts feed the prefix sums, the scatter places pairs through the cursors the prefix step set,
  // and the tiles are built from the counts.
  return q35_hip_ok(ctx,
                    hipMemsetAsync(b.expert_counts.get(), 0, uint64_t{s.experts + 1} * 4, stream),
                    "clearing ROCmFP4 expert counts") &&
         q35_check_catalog(
             ctx,
             kernel_catalog_moe_count_pairs(ctx.catalog, stream, b.expert_counts.get(),
                                            b.selected_experts.get(), pairs),
             "counting ROCmFP4 expert pairs") &&
         q35_check_catalog(
             ctx,
             kernel_catalog_moe_prefix_pairs(ctx.catalog, stream, b.expert_offsets.get(),
                                             b.expert_cursors.get(), b.expert_counts.get()),
             "prefixing ROCmFP4 expert pairs") &&
         q35_check_catalog(ctx,
                           kernel_catalog_moe_scatter_pairs(
                               ctx.catalog, stream, b.sorted_pairs.get(), b.expert_cursors.get(),
                               b.selected_experts.get(), pairs),
                           "sorting ROCmFP4 expert pairs") &&
         q35_check_catalog(ctx,
                           kernel_catalog_moe_build_tiles(ctx.catalog, stream, b.tile_count.get(),
                                                          b.tile_ids.get(), b.tile_starts.get(),
                                                          b.expert_counts.get(), kPrefillTilePairs),
                           "building ROCmFP4 expert tiles");
}

bool tiled_experts(QwenGpuContext& ctx, int32_t n, uint64_t gate_bytes, uint64_t up_bytes,
                   const ExpertAddress* table) {
  const QwenShape& s = ctx.shape;
  PrefillBuffers& b = ctx.prefill;
  const uint32_t pairs = static_cast<uint32_t>(n) * s.experts_used;
  if (!sort_pairs(ctx, pairs)) return false;
  // Only the GPU knows how many tiles there are: the grid covers the most there can be, and
  // blocks past the actual count do nothing.
  const uint32_t tile_bound = (pairs + kPrefillTilePairs - 1) / kPrefillTilePairs + s.experts;
  const int hidden = static_cast<int>(s.embedding);
  const int width = static_cast<int>(s.expert_hidden);
  const int per_token = static_cast<int>(s.experts_used);
  // Gate/up covers expert_hidden in blocks of 64 and writes its result in Q8 form to the expert Q8
  // buffers, which the down step reads; down covers embedding in blocks of 64.
  if (!q35_hip_ok(
          ctx,
          launch_q35_kernel_moe_gate_up_wmma<true>(
              dim3((s.expert_hidden + 63) / 64, tile_bound), dim3(32, 4), ctx.main_stream,
              b.expert_q8.get(), b.expert_q8_scales.get(), table, b.q8_input.get(),
              b.q8_scales.get(), b.sorted_pairs.get(), b.expert_offsets.get(),
              b.expert_counts.get(), b.tile_count.get(), b.tile_ids.get(), b.tile_starts.get(),
              b.selected_weights.get(), gate_bytes, hidden, width, per_token),
          "WMMA ROCmFP4 expert gate/up") ||
      !q35_hip_ok(ctx,
                  launch_q35_kernel_moe_down_wmma<true>(
                      dim3((s.embedding + 63) / 64, tile_bound), dim3(32, 4), ctx.main_stream,
                      b.expert_output.get(), table, b.expert_q8.get(), b.expert_q8_scales.get(),
                      b.sorted_pairs.get(), b.expert_offsets.get(), b.expert_counts.get(),
                      b.tile_count.get(), b.tile_ids.get(), b.tile_starts.get(),
                      gate_bytes + up_bytes, width, hidden, per_token),
                  "WMMA ROCmFP4 expert down") ||
      !q35_prefill_profile_mark(ctx, kRoutedIoPhase) ||
      !q35_hip_ok(ctx, hipStreamWaitEvent(ctx.main_stream, ctx.shared_expert_done, 0),
                  "waiting for batched shared expert") ||
      !q35_hip_ok(ctx,
                  launch_q35_kernel_moe_residual_pairs(dim3(8 * static_cast<uint32_t>(n)),
                                                       dim3(256), ctx.main_stream, b.residual.get(),
                                                       b.expert_output.get(), b.shared_output.get(),
                                                       hidden, per_token, n),
                  "reducing WMMA ROCmFP4 expert outputs")) {
    return false;
  }
  return q35_prefill_profile_mark(ctx, kResidualPhase);
}

}  // namespace

bool q35_prefill_routed_experts(QwenGpuContext& ctx, int32_t n, uint64_t gate_bytes,
                                uint64_t up_bytes, const ExpertAddress* table) {
  // Large batches take the sorted, tiled path; smaller ones compute each pair directly.
  return n >= kPrefillBatchThreshold ? tiled_experts(ctx, n, gate_bytes, up_bytes, table)
                                     : per_pair_experts(ctx, n, gate_bytes, up_bytes, table);
}

}  // namespace parvelin::qwen35moe
