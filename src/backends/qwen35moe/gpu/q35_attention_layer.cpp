// The gated full-attention token mixer of one decode token, all on the main stream: projections,
// query/key preparation with the cache write, then one of the attention paths (grouped, or split
// by chunks of 32 positions with a last-arriving or separate merge) chosen by position.
#include "backends/qwen35moe/gpu/q35_decode.h"
#include "backends/qwen35moe/gpu/q35_sizes.h"

namespace parvelin::qwen35moe {
namespace {

constexpr float kAttentionScale = 0.0625f;  // 1 / sqrt(256)

struct Caches {
  void* keys;
  void* values;
};

template <bool kF16>
bool last_arriving(QwenGpuContext& ctx, int group, int32_t position, uint32_t chunks,
                   Caches cache) {
  const dim3 grid(chunks, ctx.shape.heads / static_cast<uint32_t>(group));
  const auto launch = group == 1 ? launch_q35_kernel_gqa_split_last_arriver<1, kF16>
                                 : launch_q35_kernel_gqa_split_last_arriver<2, kF16>;
  const hipError_t e =
      launch(grid, dim3(256), ctx.main_stream, nullptr, ctx.scratch_c.get(), cache.keys,
             cache.values, ctx.scratch_d.get(), ctx.split_gqa_partials.get(), ctx.q8_input.get(),
             ctx.q8_input_scales.get(), ctx.last_arriving_gqa_counters.get(), position + 1,
             static_cast<int>(chunks), static_cast<int>(ctx.split_chunks));
  return q35_hip_ok(ctx, e,
                    group == 1 ? "GROUP=1 last-arriving split GQA attention"
                               : "GROUP=2 last-arriving split GQA attention");
}

template <bool kF16>
bool split_and_reduce(QwenGpuContext& ctx, int group, int32_t position, uint32_t chunks,
                      Caches cache) {
  const dim3 grid(chunks, ctx.shape.heads / static_cast<uint32_t>(group));
  const auto launch =
      group == 4 ? launch_q35_kernel_gqa_split<4, kF16> : launch_q35_kernel_gqa_split<8, kF16>;
  const hipError_t e =
      launch(grid, dim3(256), ctx.main_stream, ctx.scratch_c.get(), cache.keys, cache.values,
             ctx.split_gqa_partials.get(), position + 1, static_cast<int>(ctx.split_chunks));
  if (!q35_hip_ok(ctx, e,
                  group == 4 ? "GROUP=4 split GQA attention" : "GROUP=8 split GQA attention")) {
    return false;
  }
  return q35_hip_ok(
      ctx,
      launch_q35_kernel_gqa_split_reduce_f32(
          dim3(ctx.shape.heads), dim3(256), ctx.main_stream, ctx.scratch_e.get(),
          ctx.split_gqa_partials.get(), ctx.scratch_d.get(), ctx.q8_input.get(),
          ctx.q8_input_scales.get(), static_cast<int>(chunks), static_cast<int>(ctx.split_chunks)),
      "split GQA attention reduction");
}

// Attention over every position so far in one pass, then the sigmoid gate into Q8.
bool grouped(QwenGpuContext& ctx, int32_t position, Caches cache) {
  const QwenShape& s = ctx.shape;
  if (ctx.f16_kv) {
    const hipError_t e = launch_q35_kernel_gqa_grouped_f16(
        dim3(s.kv_heads), dim3(32, s.heads / s.kv_heads), ctx.main_stream, ctx.scratch_e.get(),
        ctx.scratch_c.get(), static_cast<const uint16_t*>(cache.keys),
        static_cast<const uint16_t*>(cache.values), position);
    if (!q35_hip_ok(ctx, e, "F16 grouped GQA attention")) return false;
  } else {
    const CatalogStatus status = kernel_catalog_gqa_attention(
        ctx.catalog, ctx.main_stream, ctx.scratch_e.get(), ctx.scratch_c.get(),
        static_cast<const float*>(cache.keys), static_cast<const float*>(cache.values),
        static_cast<int32_t>(s.heads), static_cast<int32_t>(s.kv_heads),
        static_cast<int32_t>(s.key_length), position, 1, ctx.context_tokens, kAttentionScale);
    if (!q35_check_catalog(ctx, status, "GQA attention")) return false;
  }
  const uint32_t count = s.attention_output_width();
  return q35_hip_ok(
      ctx,
      launch_q35_kernel_sigmoid_gate_quantize_q8(
          dim3(count / 32), dim3(32), ctx.main_stream, ctx.scratch_e.get(), ctx.scratch_d.get(),
          ctx.q8_input.get(), ctx.q8_input_scales.get(), static_cast<int>(count)),
      "fused sigmoid-gated Q8 quantization");
}

template <bool kF16>
bool split_attention(QwenGpuContext& ctx, int32_t position, Caches cache) {
  const auto chunks =
      static_cast<uint32_t>((position + kSplitChunkPositions) / kSplitChunkPositions);
  if (position < kGqaGroup1MaxPosition) return last_arriving<kF16>(ctx, 1, position, chunks, cache);
  if (position < kGqaGroup2MaxPosition) return last_arriving<kF16>(ctx, 2, position, chunks, cache);
  const int group = position + 1 >= ctx.group8_min_ctx ? 8 : 4;
  return split_and_reduce<kF16>(ctx, group, position, chunks, cache);
}

}  // namespace

bool q35_full_attention_mixer(QwenGpuContext& ctx, uint32_t layer, int32_t position,
                              const LayerWeights& w) {
  const QwenShape& s = ctx.shape;
  const std::string& prefix = w.prefix;
  const int hidden = static_cast<int>(s.embedding);
  const int kv_rows = static_cast<int>(s.kv_rows());
  const int8_t* x = ctx.q8_input.get();
  const float* x_scales = ctx.q8_input_scales.get();
  float* b = ctx.scratch_b.get();
  if (!q35_rocmfp4_matvec(ctx, ctx.main_stream, prefix + "attn_q.weight", w.q, x, x_scales,
                          ctx.scratch_a.get(), static_cast<int>(s.query_rows()), hidden) ||
      !q35_rocmfp4_matvec(ctx, ctx.main_stream, prefix + "attn_k.weight", w.k, x, x_scales, b,
                          kv_rows, hidden) ||
      !q35_rocmfp4_matvec(ctx, ctx.main_stream, prefix + "attn_v.weight", w.v, x, x_scales,
                          b + kv_rows, kv_rows, hidden)) {
    return false;
  }
  LayerState& state = ctx.layer_state[layer];
  const Caches cache{state.key_cache.get(), state.value_cache.get()};
  const auto prepare = ctx.f16_kv ? launch_q35_kernel_prepare_full_attention<true>
                                  : launch_q35_kernel_prepare_full_attention<false>;
  if (!q35_hip_ok(
          ctx,
          prepare(dim3(s.heads + s.kv_heads), dim3(s.key_length), ctx.main_stream,
                  ctx.scratch_a.get(), b, b + kv_rows, w.q_norm, w.k_norm, ctx.scratch_c.get(),
                  ctx.scratch_d.get(), cache.keys, cache.values, position, ctx.context_tokens),
          "fused full-attention preparation")) {
    return false;
  }
  const bool split = ctx.gqa_split && position + 1 >= ctx.split_min_ctx;
  const bool attended = !split       ? grouped(ctx, position, cache)
                        : ctx.f16_kv ? split_attention<true>(ctx, position, cache)
                                     : split_attention<false>(ctx, position, cache);
  if (!attended) return false;
  return q35_rocmfp4_matvec(ctx, ctx.main_stream, prefix + "attn_output.weight", w.out,
                            ctx.q8_input.get(), ctx.q8_input_scales.get(), b, hidden,
                            static_cast<int>(s.attention_output_width()));
}

}  // namespace parvelin::qwen35moe
