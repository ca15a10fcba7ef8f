// The attention half of one DeepSeek-4 layer for one token, its shared expert and its router:
// hyper-connection pre-mix, low-rank query and key-value projections, compressed attention with
// its compressor and indexer, sink attention over the sliding window, the grouped low-rank output
// projection, the post-mix back into the streams and the feed-forward pre-mix.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

#include "backends/deepseek4/gpu/ds4_device_state.h"
#include "backends/deepseek4/gpu/ds4_experts.h"
#include "backends/deepseek4/gpu/ds4_prefill_internal.h"
#include "backends/deepseek4/gpu/ds4_upload.h"
#include "backends/deepseek4/settings_keys.h"
#include "backends/shared_gpu/launch.h"
#include "kernels/mla_layout.h"

namespace parvelin::deepseek4 {
namespace {

using shared_gpu::Family;
using shared_gpu::GpuContext;
using shared_gpu::launch_entry;

// The weight-type code passed to matvec_dispatch for the plain f32 mixing and router matrices.
constexpr int32_t kF32 = 0;
// Compressed-row count above which attention may switch from dense attention to the indexer's
// top-k selection.
constexpr int32_t kDenseLimit = 512;

// A setting that is left unset counts as enabled; only an explicit off from setting_off disables
// it.
bool on_unless_zero(const char* name) { return !shared_gpu::setting_off(Family::Ds4, name); }

}  // namespace

// The layer index picks that layer's rotation parameters from the state's two bases and its
// scaling.
Rope rope_of(const Ds4DecodeState& s, int32_t layer) {
  return ds4_layer_rotation(layer, s.rope_base, s.compress_rope_base, s.rope_scaling);
}

namespace {

// Rotates the n_rot tail of each of the rows vectors of width head_dim for position. A nonzero
// inverse undoes the rotation, which the decode step uses on the attention output.
void rope(GpuContext* ctx, const Ds4DecodeState& s, const Rope& r, float* x, int32_t rows,
          int32_t head_dim, int32_t position, int32_t inverse) {
  shared_gpu::launch_rope_tail(ctx, ctx->stream, x, rows, head_dim, s.n_rot, position, r.context,
                               r.base, r.freq_scale, r.ext_factor, r.mag_factor, inverse);
}

// Writes into the state's single Q8 input buffer and its scales. Every later quantize overwrites
// them, so each product must follow the quantize of its own input.
void quantize(GpuContext* ctx, hipStream_t stream, const Ds4DecodeState& s, const float* x,
              int32_t n) {
  shared_gpu::launch_quantize_f32_q8(ctx, stream, x, s.d_input_q8, s.d_input_q8_scales, n);
}

// Reads the Q8 copy left by the latest quantize, so x must be the vector quantized just before on
// the same stream.
void q8_product(GpuContext* ctx, hipStream_t stream, const Ds4DecodeState& s,
                const DeviceWeight& w, const float* x, float* y, int32_t rows, int32_t cols) {
  shared_gpu::matvec_q8_dispatch(ctx, stream, w.data, w.type, x, s.d_input_q8,
                                 s.d_input_q8_scales, y, rows, cols);
}

// Normalised streams -> mixing logits -> this half's split and its normalised block input.
void pre_mix(GpuContext* ctx, const Ds4DecodeState& s, const float* fn, const float* scale,
             const float* base, const float* norm) {
  launch_entry(ctx, "rms_norm_nw", kernel_catalog_rms_norm_nw, ctx->stream, s.d_scratch,
               static_cast<const float*>(s.d_hc), s.hc_dim, s.eps);
  shared_gpu::matvec_dispatch(ctx, ctx->stream, fn, kF32, s.d_scratch, s.d_mix, s.hc_mix_dim,
                              s.hc_dim);
  launch_entry(ctx, "hc_pre_fused", kernel_catalog_hc_pre_fused, ctx->stream, ctx->d_ds4_h,
               s.d_split, static_cast<const float*>(s.d_hc), static_cast<const float*>(s.d_mix),
               scale, base, norm, s.n_embd, s.hc_mult, s.eps);
}

// Folds the block output into the current streams using the second and third split segments, and
// writes the result to d_hc_next.
void post_mix(GpuContext* ctx, Ds4DecodeState& s, const float* block_output) {
  launch_entry(ctx, "hc_post", kernel_catalog_hc_post, ctx->stream, s.d_hc_next, block_output,
               static_cast<const float*>(s.d_hc), static_cast<const float*>(s.d_split + s.hc_mult),
               static_cast<const float*>(s.d_split + 2 * s.hc_mult), s.n_embd, s.hc_mult);
  // After the swap d_hc holds the new streams for the next pre_mix, and the old buffer becomes the
  // target of the next post_mix.
  std::swap(s.d_hc, s.d_hc_next);
}

}  // namespace

// Projects h into a kv row and a gate row and stores both in the layer's rolling compressor state
// at position p. Once every ratio tokens it pools that state into one new compressed row, then
// normalises and rotates it. The same steps run for the indexer keys when the layer has an
// indexer.
void compress_token(GpuContext* ctx, Ds4DecodeState& s, const Ds4DeviceLayer& d, int32_t layer,
                    int32_t p, const Rope& r, const float* h, bool indexer_setting) {
  const int32_t ratio = d.ratio;
  const int32_t hd = s.head_dim;
  // Ratio-4 layers keep rows twice as wide as head_dim; all other ratios keep head_dim-wide rows.
  const int32_t width = ratio == kRatio4 ? 2 * hd : hd;
  shared_gpu::launch_f16_matvec_pair_coop(ctx, ctx->stream, d.comp_kv.data, d.comp_kv.type,
                                          s.d_comp_kv_cur, d.comp_gate.data, d.comp_gate.type,
                                          s.d_comp_sc_cur, h, width, s.n_embd);
  float* state_kv = ctx->d_ds4_comp_state_kv + int64_t{layer} * s.comp_state_stride;
  float* state_score = ctx->d_ds4_comp_state_score + int64_t{layer} * s.comp_state_stride;
  shared_gpu::launch_comp_store_one(ctx, ctx->stream, static_cast<const float*>(s.d_comp_kv_cur),
                                    static_cast<const float*>(s.d_comp_sc_cur), state_kv,
                                    state_score, static_cast<const float*>(d.comp_ape), hd, ratio,
                                    p);
  int32_t& count = ctx->ds4_comp_counts[size_t(layer)];
  // A row is emitted when p closes a window. With ratio 4 and p = 7 we get 8 % 4 == 0, so a row is
  // emitted. Once comp_cap rows exist, the state is still updated but no further rows are added.
  if ((p + 1) % ratio == 0 && count < s.comp_cap) {
    float* row = ctx->d_ds4_comp_kv + (int64_t{layer} * s.comp_cap + count) * hd;
    shared_gpu::launch_comp_pool_emit(ctx, ctx->stream, row, state_kv, state_score, hd, ratio);
    shared_gpu::launch_rms_norm(ctx, ctx->stream, static_cast<const float*>(row),
                                static_cast<const float*>(d.comp_norm), row, hd, s.eps);
    // The row is rotated at the first position of its window. With ratio 128 and p = 255 that
    // position is 128.
    rope(ctx, s, r, row, 1, hd, p + 1 - ratio, 0);
    if (ratio == kRatio4) {
      // Only ratio-4 state is shifted after an emit; the state of other ratios is left as it is.
      shared_gpu::launch_comp_shift_ratio4(ctx, ctx->stream, state_kv, state_score, width);
    }
    ++count;
  }
  // Indexer keys are built only for ratio-4 layers that have indexer weights and an allocated
  // index buffer. They are also skipped when indexer_setting is true and the indexer setting is
  // switched off.
  if (ratio != kRatio4 || !d.indexer() || (indexer_setting && !on_unless_zero(kDs4Indexer)) ||
      ctx->d_ds4_index_kv == nullptr) {
    return;
  }
  // The indexer state is twice the indexer head width, just as the ratio-4 compressor state is
  // twice head_dim.
  const int32_t iw = 2 * kIndexerHeadDim;
  shared_gpu::launch_f16_matvec_pair_coop(ctx, ctx->stream, d.index_kv.data, d.index_kv.type,
                                          s.d_comp_kv_cur, d.index_gate.data, d.index_gate.type,
                                          s.d_comp_sc_cur, h, iw, s.n_embd);
  float* index_kv = ctx->d_ds4_index_state_kv + int64_t{layer} * s.index_state_stride;
  float* index_score = ctx->d_ds4_index_state_score + int64_t{layer} * s.index_state_stride;
  shared_gpu::launch_comp_store_one(ctx, ctx->stream, static_cast<const float*>(s.d_comp_kv_cur),
                                    static_cast<const float*>(s.d_comp_sc_cur), index_kv,
                                    index_score, static_cast<const float*>(d.index_ape),
                                    kIndexerHeadDim, kRatio4, p);
  int32_t& entries = ctx->ds4_index_counts[size_t(layer)];
  if ((p + 1) % kRatio4 == 0 && entries < s.comp_cap) {
    float* row = ctx->d_ds4_index_kv + (int64_t{layer} * s.comp_cap + entries) * kIndexerHeadDim;
    shared_gpu::launch_comp_pool_emit(ctx, ctx->stream, row, index_kv, index_score,
                                      kIndexerHeadDim, kRatio4);
    shared_gpu::launch_rms_norm(ctx, ctx->stream, static_cast<const float*>(row),
                                static_cast<const float*>(d.index_norm), row, kIndexerHeadDim,
                                s.eps);
    // Rotated at p - 3, the same window-start rule as the compressed row above but written with a
    // fixed offset.
    rope(ctx, s, r, row, 1, kIndexerHeadDim, p - 3, 0);
    // Queries get the same Hadamard and FP4 transform at scoring time, so keys and queries are
    // scored in the same space.
    shared_gpu::launch_indexer_hadamard_fp4(ctx, ctx->stream, row, int32_t{1});
    shared_gpu::launch_comp_shift_ratio4(ctx, ctx->stream, index_kv, index_score, iw);
    ++entries;
  }
}

namespace {

// Whether decode attends to the layer's compressed rows.
bool decode_compresses(const GpuContext* ctx, const Ds4DeviceLayer& d) {
  // Only ratio-4 and ratio-128 layers compress, and only when they have compressor weights, the
  // compressed buffer is allocated and the setting is not switched off.
  return (d.ratio == kRatio4 || d.ratio == kRatio128) && d.compressor() &&
         ctx->d_ds4_comp_kv != nullptr && on_unless_zero(kDs4CompAttn);
}

// Whether the layer's indexer may choose its compressed rows (once there are more than
// kDenseLimit of them).
bool may_index(const GpuContext* ctx, const Ds4DeviceLayer& d, bool indexer_setting) {
  // When indexer_setting is false the indexer setting is ignored. Only the weights and the buffer
  // decide.
  return d.ratio == kRatio4 && ctx->d_ds4_index_kv != nullptr && d.indexer() &&
         (!indexer_setting || on_unless_zero(kDs4Indexer));
}

}  // namespace

// Sizes shared memory for the number of compressed rows one attention call may read. That number
// is min(ctx_len / ratio, comp_cap). If indexing may apply and this exceeds kDenseLimit, only
// max(kDenseLimit, kIndexerTopK) rows are counted. For example, ctx_len 8192 with ratio 4 gives
// 2048 rows, which shrink to that maximum.
int64_t ds4_decode_shared_bytes(const GpuContext* ctx, const Ds4DecodeState& s,
                                const Ds4DeviceLayer& d) {
  int64_t extra = 0;
  if (decode_compresses(ctx, d)) {
    extra = std::min<int64_t>(s.ctx_len / d.ratio, s.comp_cap);
    if (may_index(ctx, d, true) && extra > kDenseLimit) extra = std::max(kDenseLimit, kIndexerTopK);
  }
  return kernels::flash_decode_shared_bytes(s.ctx_len, s.sliding_window, extra);
}

// Picks one of three attention paths over the layer's raw cache of seq = p + 1 rows: indexed top-k
// over the compressed rows, dense over all compressed rows, or the sliding window alone.
void attend_token(GpuContext* ctx, Ds4DecodeState& s, const Ds4DeviceLayer& d, int32_t layer,
                  int32_t p, const Rope& r, bool compressed, const TokenRows& rows,
                  bool indexer_setting) {
  const int32_t hd = s.head_dim;
  const float* raw = ctx->d_ds4_mla_kv + int64_t{layer} * s.ctx_len * hd;
  const int32_t c = compressed ? ctx->ds4_comp_counts[size_t(layer)] : 0;
  const float* comp = compressed ? ctx->d_ds4_comp_kv + int64_t{layer} * s.comp_cap * hd : nullptr;
  const int32_t seq = p + 1;
  // Indexing is used only when the index rows have caught up with the compressed rows, so every
  // compressed row has an index key to score.
  const bool indexed = compressed && c > kDenseLimit && may_index(ctx, d, indexer_setting) &&
                       ctx->ds4_index_counts[size_t(layer)] >= c;
  if (indexed) {
    // The index query comes from the low-rank query rows.qr and is rotated at p. The per-head
    // mixing weights come from the block input rows.h.
    shared_gpu::matvec_dispatch(ctx, ctx->stream, d.index_q_b.data, d.index_q_b.type, rows.qr,
                                s.d_index_q, kIndexerHeads * kIndexerHeadDim, s.n_lora_q);
    rope(ctx, s, r, s.d_index_q, kIndexerHeads, kIndexerHeadDim, p, 0);
    shared_gpu::launch_indexer_hadamard_fp4(ctx, ctx->stream, s.d_index_q, kIndexerHeads);
    shared_gpu::matvec_dispatch(ctx, ctx->stream, d.index_proj.data, d.index_proj.type,
                                rows.h, s.d_index_weights, kIndexerHeads, s.n_embd);
    const float* keys = ctx->d_ds4_index_kv + int64_t{layer} * s.comp_cap * kIndexerHeadDim;
    shared_gpu::launch_indexer_scores_one(ctx, ctx->stream, s.d_index_scores,
                                          static_cast<const float*>(s.d_index_q),
                                          static_cast<const float*>(s.d_index_weights), keys, c);
    // Picks the smallest power-of-two width that holds c. For c = 1500 the width is 2048. Above
    // 4096 rows the simple top-k kernel is used instead.
    if (c <= 4096) {
      const int32_t width = c <= 1024 ? 1024 : (c <= 2048 ? 2048 : 4096);
      shared_gpu::launch_indexer_topk_pow2(ctx, ctx->stream, s.d_index_topk,
                                           static_cast<const float*>(s.d_index_scores), c,
                                           kIndexerTopK, width);
    } else {
      shared_gpu::launch_indexer_topk_simple(ctx, ctx->stream, s.d_index_topk,
                                             static_cast<const float*>(s.d_index_scores), c,
                                             kIndexerTopK);
    }
    shared_gpu::launch_mla_attn_flash_mixed_indexed(
        ctx, ctx->stream, rows.heads, rows.q, raw, comp, s.d_index_topk, s.n_heads, seq, d.sinks,
        hd, s.sliding_window);
  } else if (compressed && c > 0) {
    // Attends over all c compressed rows as well as the sliding window of raw rows.
    shared_gpu::launch_mla_attn_flash_mixed_dense(ctx, ctx->stream, rows.heads, rows.q, raw, comp,
                                                  s.n_heads, seq, c,
                                                  static_cast<const float*>(d.sinks), hd,
                                                  s.sliding_window);
  } else {
    // With no compressed rows, only the raw cache inside the sliding window is attended.
    shared_gpu::launch_mla_attn_flash(ctx, ctx->stream, rows.heads, rows.q, raw, s.n_heads, seq,
                                      static_cast<const float*>(d.sinks), hd,
                                      s.sliding_window);
  }
}

namespace {

void output_projection(GpuContext* ctx, Ds4DecodeState& s, const Ds4DeviceLayer& d) {
  // Input width of each output group. For example, 64 heads in 8 groups with head_dim 512 gives 8
  // × 512 = 4096.
  const int32_t g = s.n_heads / s.n_out_group * s.head_dim;
  const int32_t low = s.n_out_group * s.n_lora_o;
  // Bytes of one group's slice of out_a, taken as Q8_0: n_lora_o rows of g/32 blocks, each block
  // 34 bytes (a 2-byte scale and 32 int8 values). The offsets below assume out_a is stored in that
  // type.
  const uint64_t group_bytes = uint64_t(s.n_lora_o) * uint64_t(g / 32) * 34;
  // This path quantizes each group's slice before its product, then quantizes the concatenated
  // low-rank vector before out_b.
  if (shared_gpu::setting_on(Family::Ds4, kDs4OutQ8)) {
    for (int32_t k = 0; k < s.n_out_group; ++k) {
      const float* slice = s.d_heads + int64_t{k} * g;
      quantize(ctx, ctx->stream, s, slice, g);
      const DeviceWeight part{static_cast<uint8_t*>(d.out_a.data) + k * group_bytes, kQ8_0Type};
      q8_product(ctx, ctx->stream, s, part, slice, s.d_low + int64_t{k} * s.n_lora_o, s.n_lora_o,
                 g);
    }
    quantize(ctx, ctx->stream, s, s.d_low, low);
    q8_product(ctx, ctx->stream, s, d.out_b, s.d_low, s.d_attn_out, s.n_embd, low);
    return;
  }
  // The fused grouped kernel and the per-group loop both fill d_low with n_out_group × n_lora_o
  // values.
  if (on_unless_zero(kDs4FuseOutA)) {
    launch_entry(ctx, "q8_0_grouped_matvec_coop", kernel_catalog_q8_0_grouped_matvec_coop,
                 ctx->stream, static_cast<const void*>(d.out_a.data),
                 static_cast<const float*>(s.d_heads), s.d_low, s.n_out_group, s.n_lora_o, g);
  } else {
    for (int32_t k = 0; k < s.n_out_group; ++k) {
      shared_gpu::matvec_dispatch(ctx, ctx->stream, static_cast<uint8_t*>(d.out_a.data) + k * group_bytes,
                                  kQ8_0Type, s.d_heads + int64_t{k} * g,
                                  s.d_low + int64_t{k} * s.n_lora_o, s.n_lora_o, g);
    }
  }
  shared_gpu::matvec_dispatch(ctx, ctx->stream, d.out_b.data, d.out_b.type, s.d_low,
                              s.d_attn_out, s.n_embd, low);
}

// Runs on the shared stream and records shared_event once d_shared_down is ready, so the main
// stream can wait on that event before combining experts.
void shared_expert(GpuContext* ctx, Ds4DecodeState& s, const Ds4DeviceLayer& d) {
  hipStream_t st = ctx->shared_stream;
  if (shared_gpu::setting_on(Family::Ds4, kDs4SkipShared)) {
    // When skipped, the output is zeroed so anything that adds it in still reads defined values.
    hipMemsetAsync(s.d_shared_down, 0, size_t(s.n_embd) * sizeof(float), st);
  } else {
    quantize(ctx, st, s, ctx->d_ds4_h, s.n_embd);
    // The fused kernel knows no SwiGLU clamp: a clamped image takes the separate products.
    const bool clamped = ctx->swiglu_clamp > 0.0f;
    // The fused gate-up kernel is used only for Q8_0 gate and up weights with n_shared of at least
    // 512; every other case takes the separate products.
    if (!clamped && on_unless_zero(kDs4FuseSharedGateUp) && d.shared_gate.type == kQ8_0Type &&
        d.shared_up.type == kQ8_0Type && s.n_shared >= 512) {
      shared_gpu::launch_q8_0_gate_up_silu_dp4a_mw_4(
          ctx, st, static_cast<const void*>(d.shared_gate.data),
          static_cast<const void*>(d.shared_up.data), static_cast<const int8_t*>(s.d_input_q8),
          static_cast<const float*>(s.d_input_q8_scales), s.d_shared_gate, s.n_shared, s.n_embd);
    } else {
      q8_product(ctx, st, s, d.shared_gate, ctx->d_ds4_h, s.d_shared_gate, s.n_shared, s.n_embd);
      q8_product(ctx, st, s, d.shared_up, ctx->d_ds4_h, s.d_shared_up, s.n_shared, s.n_embd);
      if (clamped) {
        launch_ds4_swiglu_clamped(st, s.d_shared_gate, s.d_shared_up, s.n_shared,
                                  ctx->swiglu_clamp);
      } else {
        shared_gpu::launch_silu_mul(ctx, st, s.d_shared_gate,
                                    static_cast<const float*>(s.d_shared_up), s.n_shared);
      }
    }
    // The activated result, stored in d_shared_gate, is quantized as the input to the down
    // product.
    quantize(ctx, st, s, s.d_shared_gate, s.n_shared);
    q8_product(ctx, st, s, d.shared_down, s.d_shared_gate, s.d_shared_down, s.n_embd, s.n_shared);
  }
  hipEventRecord(ctx->shared_event, st);
}

}  // namespace
}  // namespace parvelin::deepseek4

using namespace parvelin::deepseek4;
namespace shared_gpu = parvelin::shared_gpu;

// Queues one layer's work on the GPU streams without waiting for it. A missing state, a context
// that is not ready or a bad layer index returns silently and leaves layer_refused unchanged. The
// host must wait on ds4_layer_event before reading h_router.
void ds4_gpu_decode_layer(Ds4GpuContext* ctx, int32_t layer, int32_t p) {
  Ds4DecodeState* state = ds4_state(ctx);
  if (state == nullptr || !ctx->ds4_ready || layer < 0 || layer >= state->n_layers) return;
  Ds4DecodeState& s = *state;
  // Set again on every accepted call, so callers can check it after each layer.
  s.layer_refused = p < 0 || p >= s.ctx_len;
  if (s.layer_refused) {
    std::fprintf(stderr,
                 "GPU: DS4 position %d exceeds GPU context length %u; increase the configured "
                 "context size\n",
                 p, static_cast<unsigned>(s.ctx_len));
    return;
  }
  const Ds4DeviceLayer& d = s.layers[size_t(layer)];
  const int32_t hd = s.head_dim;
  const Rope r = rope_of(s, layer);

  pre_mix(ctx, s, d.hc_attn_fn, d.hc_attn_scale, d.hc_attn_base, d.attn_norm);
  // The block input is quantized here for q_a. The d_qr quantize below overwrites the shared
  // buffer, so it is quantized again before the kv product.
  quantize(ctx, ctx->stream, s, ctx->d_ds4_h, s.n_embd);
  q8_product(ctx, ctx->stream, s, d.q_a, ctx->d_ds4_h, s.d_qr, s.n_lora_q, s.n_embd);
  shared_gpu::launch_rms_norm(ctx, ctx->stream, static_cast<const float*>(s.d_qr),
                              static_cast<const float*>(d.q_a_norm), s.d_qr, s.n_lora_q, s.eps);
  quantize(ctx, ctx->stream, s, s.d_qr, s.n_lora_q);
  q8_product(ctx, ctx->stream, s, d.q_b, s.d_qr, s.d_q, s.n_heads * hd, s.n_lora_q);
  launch_entry(ctx, "per_head_rms_nw", kernel_catalog_per_head_rms_nw, ctx->stream, s.d_q,
               s.n_heads, hd, s.eps);
  quantize(ctx, ctx->stream, s, ctx->d_ds4_h, s.n_embd);
  q8_product(ctx, ctx->stream, s, d.kv, ctx->d_ds4_h, s.d_kv, hd, s.n_embd);
  shared_gpu::launch_rms_norm(ctx, ctx->stream, static_cast<const float*>(s.d_kv),
                              static_cast<const float*>(d.kv_a_norm), s.d_kv, hd, s.eps);
  // Queries and the key row are rotated before the cache write, so the cache stores keys already
  // rotated at their own positions.
  rope(ctx, s, r, s.d_q, s.n_heads, hd, p, 0);
  rope(ctx, s, r, s.d_kv, 1, hd, p, 0);
  launch_entry(ctx, "kv_cache_write", kernel_catalog_kv_cache_write, ctx->stream,
               ctx->d_ds4_mla_kv + int64_t{layer} * s.ctx_len * hd,
               static_cast<const float*>(s.d_kv), p, hd);

  const bool compressed = decode_compresses(ctx, d);
  // Compression runs before attention, so a compressed row emitted at this token is already
  // visible to this token's attention.
  if (compressed) compress_token(ctx, s, d, layer, p, r, ctx->d_ds4_h, true);
  attend_token(ctx, s, d, layer, p, r, compressed, TokenRows{ctx->d_ds4_h, s.d_qr, s.d_q, s.d_heads},
               true);
  // Reverses the rotation at position p on the attention output before the output projection.
  rope(ctx, s, r, s.d_heads, s.n_heads, hd, p, 1);
  output_projection(ctx, s, d);
  // The swap in post_mix means the feed-forward pre_mix below reads the streams updated by
  // attention.
  post_mix(ctx, s, s.d_attn_out);

  pre_mix(ctx, s, d.hc_ffn_fn, d.hc_ffn_scale, d.hc_ffn_base, d.ffn_norm);
  // The shared stream waits on an event recorded after the feed-forward pre_mix, so the shared
  // expert reads the new block input while the router runs on the main stream.
  ctx->ds4_decode_shared_pending = true;
  hipEventRecord(ctx->batch_event[1], ctx->stream);
  hipStreamWaitEvent(ctx->shared_stream, ctx->batch_event[1], 0);
  shared_expert(ctx, s, d);

  // Router logits are computed from the f32 router matrix and activated on the GPU. They are then
  // copied asynchronously to h_router for host-side routing.
  shared_gpu::matvec_dispatch(ctx, ctx->stream, d.router, kF32, ctx->d_ds4_h, s.d_router,
                              s.n_experts, s.n_embd);
  launch_entry(ctx, "router_act", kernel_catalog_router_act, ctx->stream, s.d_router, s.n_experts);
  hipMemcpyAsync(s.h_router, s.d_router, size_t(s.n_experts) * sizeof(float),
                 hipMemcpyDeviceToHost, ctx->stream);
  // Signals when the router copy has finished. Host routing must wait on this event before reading
  // h_router.
  hipEventRecord(ctx->ds4_layer_event, ctx->stream);
}
