// The attention half of one DeepSeek-4 layer for a whole prefill chunk, with its shared expert
// and router, and the transfers around it: the chunk's embeddings, the router scores, the routes
// chosen on the host, the layer close and the logits of one token of the chunk.
//
// Aligned chunks compress, index and attend in batched kernels; a chunk the batched kernels
// cannot take (unaligned start or length, a compressor without F16 weights) runs the decode's
// compressor and attention token by token on its rows, so the caches end as decoding would
// have left them either way.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <utility>

#include "backends/deepseek4/gpu/ds4_device_state.h"
#include "backends/deepseek4/gpu/ds4_prefill_gpu.h"
#include "backends/deepseek4/gpu/ds4_prefill_internal.h"
#include "backends/deepseek4/gpu/ds4_upload.h"
#include "backends/deepseek4/settings_keys.h"
#include "backends/shared_gpu/launch.h"
#include "kernels/mla_layout.h"
#include "settings/setting_keys.h"

namespace parvelin::deepseek4 {

namespace {

using shared_gpu::Family;
using shared_gpu::GpuContext;
using shared_gpu::launch_entry;

// Runs the attention half of one layer over a prefill chunk. pre_mix turns the hyper-connection
// streams in p.hc into the block input p.h. That input is projected to queries and one latent KV
// row, both are roped, and the KV row is written to the layer's latent cache. The chunk is then
// compressed and attended in the mode chosen by mode_of, sent through the grouped output
// projection and folded back into the streams. The FFN pre_mix then feeds the router and the
// shared expert, and chunks over 31 tokens run the shared expert on ctx->shared_stream.
// ds4_gpu_prefill_upload must seed p.hc first, and ds4_gpu_prefill_finish adds the shared output,
// waits on the shared_async flag that the layer sets, and closes the layer.
constexpr int32_t kSharedAsyncTokens = 31;
// Batched indexed attention is taken only when the chunk's end lies in 2052..16387. Below 2052 an
// indexer layer attends densely, and above 16387 it runs per token.
constexpr int32_t kIndexedEndFirst = 2052;
constexpr int32_t kIndexedEndLast = 16387;

// Checks a HIP result through hip_call_ok with the call's text and this file and line; callers
// test its value as a bool and return -1 or false when it fails.
#define HIP_OK(ctx, call, text) ::parvelin::shared_gpu::hip_call_ok(ctx, call, text, __FILE__, __LINE__)

// The two batched modes compress and attend once for the whole chunk; PerToken loops decode's
// compress_token and attend_token over each row.
enum class Mode { BatchedDense, BatchedIndexed, PerToken };

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Per-phase profile: the stream is drained at each mark and the interval added to a timer.
class PhaseClock {
 public:
  // Profiling is on whenever the prefill profile setting is present, whatever its value; only then
  // is the stream drained, so the first interval starts from an idle stream.
  PhaseClock(GpuContext* ctx, Ds4PrefillScratch& p)
      : ctx_(ctx), p_(p), on_(shared_gpu::setting_lookup(Family::Ds4, settings::kPrefillProfileKey) != nullptr) {
    if (on_) {
      hipStreamSynchronize(ctx_->stream);
      last_ = now_seconds();
    }
  }
  // Draining the main stream at each mark puts its device time into the right timer; work queued
  // on ctx->shared_stream is not waited for.
  void mark(size_t timer) {
    if (!on_) return;
    hipStreamSynchronize(ctx_->stream);
    const double t = now_seconds();
    p_.timers[timer] += t - last_;
    last_ = t;
  }

 private:
  GpuContext* ctx_;
  Ds4PrefillScratch& p_;
  bool on_;
  double last_ = 0.0;
};

// end is pos + n, one past the chunk's last position; layer selects the per-layer cache slices and
// counters.
struct Chunk {
  int32_t layer, n, pos, end;
};

// Ropes the rotated tail of each of `rows` heads per token at positions pos..pos+n-1; inverse 1
// undoes the rotation, as is done to the attention output heads.
void rope_batch(GpuContext* ctx, const Ds4DecodeState& s, const Rope& r, float* x, int32_t rows,
                int32_t head_dim, const Chunk& c, int32_t inverse) {
  shared_gpu::launch_rope_tail_batch(ctx, ctx->stream, x, rows, head_dim, s.n_rot, c.pos, c.n,
                                     r.context, r.base, r.freq_scale, r.ext_factor, r.mag_factor,
                                     inverse);
}

// Y (n x rows) = X (n x cols) W^T for a Q8_0 weight: its half-precision copy through hipBLAS on
// the main stream when it has one, else the Q8 batch kernels on `stream`.
void q8_project(GpuContext* ctx, hipStream_t stream, Ds4PrefillScratch& p, const void* q8,
                const uint16_t* f16, const float* x, float* y, int32_t rows, int32_t cols,
                int32_t n) {
  // hipBLAS is tried only on the main stream, so the shared expert on shared_stream always takes
  // the Q8 kernels; an f16_gemm that returns false also falls through to them.
  if (stream == ctx->stream && f16 != nullptr && shared_gpu::f16_gemm(ctx, f16, x, y, rows, cols, n)) {
    return;
  }
  // Quantises the n input rows of cols values into p.q8 and p.q8_scales, which the scratch sizes
  // from q8_width, then multiplies them by the Q8 weight.
  shared_gpu::launch_quantize_q8_batch(ctx, stream, x, p.q8, p.q8_scales, cols, n);
  shared_gpu::launch_q8_matvec_batch(ctx, stream, q8, static_cast<const int8_t*>(p.q8),
                                     static_cast<const float*>(p.q8_scales), y, rows, cols, n);
}

void q8_project(GpuContext* ctx, hipStream_t stream, Ds4PrefillScratch& p, const DeviceWeight& w,
                const float* x, float* y, int32_t rows, int32_t cols, int32_t n) {
  q8_project(ctx, stream, p, w.data, w.f16, x, y, rows, cols, n);
}

// Used only on weights that mode_of has already checked are F16, for the batched compressor and
// the indexer projections.
void f16_project(GpuContext* ctx, const DeviceWeight& w, const float* x, float* y, int32_t rows,
                 int32_t cols, int32_t n) {
  shared_gpu::launch_f16_matvec_batch(ctx, ctx->stream, static_cast<const uint16_t*>(w.data), x, y,
                                      rows, cols, n);
}

// Normalised streams -> mixing logits -> this half's split and its normalised block input.
void pre_mix(GpuContext* ctx, const Ds4DecodeState& s, Ds4PrefillScratch& p, const float* fn,
             const float* scale, const float* base, const float* norm, int32_t n) {
  // p.scratch gets an RMS-normalised copy of each token's streams, hc_dim values per token, with
  // no weight applied.
  shared_gpu::launch_rms_norm_nw_batch(ctx, ctx->stream, p.scratch, static_cast<const float*>(p.hc),
                                       s.hc_dim, n, s.eps);
  shared_gpu::launch_f32_matvec_batch(ctx, ctx->stream, fn, static_cast<const float*>(p.scratch),
                                      p.mix, s.hc_mix_dim, s.hc_dim, n);
  // Fuses the mixing logits with scale, base and the weighted norm into p.h, which is n_embd per
  // token, and into p.split, which post_mix reads back for the same half.
  shared_gpu::launch_hc_pre_fused_batch(ctx, ctx->stream, p.h, p.split,
                                        static_cast<const float*>(p.hc),
                                        static_cast<const float*>(p.mix), scale, base, norm,
                                        s.n_embd, s.hc_mult, s.hc_mix_dim, n, s.eps);
}

void post_mix(GpuContext* ctx, const Ds4DecodeState& s, Ds4PrefillScratch& p,
              const float* block_output, int32_t n) {
  // Builds the next streams from the block output, the current streams and the split left by the
  // last pre_mix, so each post_mix must follow its own half's pre_mix.
  shared_gpu::launch_hc_post_batch(ctx, ctx->stream, p.hc_next, block_output,
                                   static_cast<const float*>(p.hc),
                                   static_cast<const float*>(p.split), s.n_embd, s.hc_mult,
                                   s.hc_mix_dim, n);
  // Swapping the pointers makes the new streams current without a copy; the next pre_mix and the
  // logits read p.hc.
  std::swap(p.hc, p.hc_next);
}

bool f16(const DeviceWeight& w) { return w && w.type == kF16Type; }

// Example with ratio 4 and an indexer: a chunk at pos 2048 of 512 tokens has end 2560. It is
// aligned, long and in range, so it runs BatchedIndexed if score_stride is at least 640. The same
// chunk at pos 2050 is unaligned and runs PerToken.
Mode mode_of(GpuContext* ctx, const Ds4DeviceLayer& d, const Chunk& c, bool compressed,
             bool indexer, int32_t score_stride) {
  if (!compressed) return Mode::BatchedDense;
  const int32_t r = d.ratio;
  const bool batchable = f16(d.comp_kv) && f16(d.comp_gate) &&
                         (!indexer || (f16(d.index_kv) && f16(d.index_gate)));
  // The chunk must start and end on group boundaries and hold at least one whole group.
  const bool aligned = c.pos % r == 0 && c.n % r == 0 && c.n >= r;
  const bool long_layer = indexer && c.end >= kIndexedEndFirst;
  if (!aligned || !batchable) return Mode::PerToken;
  if (!long_layer) return Mode::BatchedDense;
  // c.end / 4 is the number of indexer keys scored per row, and each must fit in a score row of
  // score_stride floats.
  const bool indexed = f16(d.index_q_b) && f16(d.index_proj) && c.end <= kIndexedEndLast &&
                       c.end / 4 <= score_stride &&
                       !shared_gpu::setting_off(Family::Ds4, kDs4IdxBatch);
  (void)ctx;
  return indexed ? Mode::BatchedIndexed : Mode::PerToken;
}

// Pools the chunk's complete groups into `count`'s next entries of a compressed block and leaves
// the window state as decoding would; nothing when they do not fit.
struct Compressor {
  const float* values;
  const float* scores;
  float* state_kv;
  float* state_score;
  const float* ape;
  const float* norm;
  float* block;  // the layer's first entry
  // width is the number of floats in each pooled entry and the row stride in block; ratio is the
  // number of tokens per group.
  int32_t width, ratio;
  // Set only for the indexer keys, which get the FP4 Hadamard rotation after rope.
  bool hadamard;
};

void compress_batch(GpuContext* ctx, const Ds4DecodeState& s, const Rope& r, const Compressor& k,
                    const Chunk& c, int32_t& count) {
  // One pooled entry per complete group: 512 tokens give 128 entries at ratio 4 and 4 entries at
  // ratio 128.
  const int32_t rows = c.n / k.ratio;
  // When the block would pass comp_cap, both the count and the window state stay as they were.
  if (rows <= 0 || count + rows > s.comp_cap) return;
  float* first = k.block + int64_t{count} * k.width;
  // The final flag is 1 only for a ratio-4 compressor that already holds entries.
  shared_gpu::launch_comp_prefill_pool_batch(ctx, ctx->stream, first, k.values, k.scores,
                                             k.state_kv, k.state_score, k.ape, k.width, k.ratio,
                                             c.pos, rows, int32_t(k.ratio == kRatio4 && count > 0));
  shared_gpu::launch_rms_norm_w_batch(ctx, ctx->stream, static_cast<const float*>(first), k.norm,
                                      first, k.width, rows, s.eps);
  // Ropes each new entry in place, given c.pos and the ratio as its position base and step.
  shared_gpu::launch_rope_tail_batch_stride(ctx, ctx->stream, first, k.width, s.n_rot, c.pos,
                                            k.ratio, rows, r.context, r.base, r.freq_scale,
                                            r.ext_factor, r.mag_factor);
  if (k.hadamard) shared_gpu::launch_indexer_hadamard_fp4(ctx, ctx->stream, first, rows);
  // The window state is rebuilt from the whole chunk, so the next chunk or decode step continues
  // from where this chunk ends.
  shared_gpu::launch_comp_state_from_batch(ctx, ctx->stream, k.state_kv, k.state_score, k.values,
                                           k.scores, k.ape, k.width, k.ratio, c.pos, c.n);
  // count is the caller's per-layer counter in ctx, so the advance carries over to later chunks.
  count += rows;
}

void compress_chunk(GpuContext* ctx, Ds4DecodeState& s, Ds4PrefillScratch& p,
                    const Ds4DeviceLayer& d, const Rope& r, const Chunk& c, bool indexer) {
  const int32_t hd = s.head_dim;
  // Ratio-4 compressors project 2 * head_dim features per token; ratio-128 compressors project
  // head_dim.
  const int32_t width = d.ratio == kRatio4 ? 2 * hd : hd;
  f16_project(ctx, d.comp_kv, p.h, p.comp_kv, width, s.n_embd, c.n);
  f16_project(ctx, d.comp_gate, p.h, p.comp_sc, width, s.n_embd, c.n);
  if (indexer) {
    f16_project(ctx, d.index_kv, p.h, p.index_comp_kv, 2 * kIndexerHeadDim, s.n_embd, c.n);
    f16_project(ctx, d.index_gate, p.h, p.index_comp_sc, 2 * kIndexerHeadDim, s.n_embd, c.n);
  }
  // Widened so that the per-layer offsets into the state and cache arrays are computed in 64 bits.
  const int64_t l = c.layer;
  compress_batch(ctx, s, r,
                 Compressor{p.comp_kv, p.comp_sc, ctx->d_ds4_comp_state_kv + l * s.comp_state_stride,
                            ctx->d_ds4_comp_state_score + l * s.comp_state_stride, d.comp_ape,
                            d.comp_norm, ctx->d_ds4_comp_kv + l * s.comp_cap * hd, hd, d.ratio,
                            false},
                 c, ctx->ds4_comp_counts[size_t(l)]);
  // The indexer pools at ratio 4 into its own cache and counter, kept apart from the attention
  // compressor's.
  if (indexer && c.n > 3) {
    compress_batch(ctx, s, r,
                   Compressor{p.index_comp_kv, p.index_comp_sc,
                              ctx->d_ds4_index_state_kv + l * s.index_state_stride,
                              ctx->d_ds4_index_state_score + l * s.index_state_stride, d.index_ape,
                              d.index_norm, ctx->d_ds4_index_kv + l * s.comp_cap * kIndexerHeadDim,
                              kIndexerHeadDim, kRatio4, true},
                   c, ctx->ds4_index_counts[size_t(l)]);
  }
}

// Scores each row's indexer queries against the layer's pooled indexer keys and keeps a top-k of
// compressed entries per row. Attention then runs over the raw sliding window together with those
// chosen entries.
void attend_indexed(GpuContext* ctx, Ds4DecodeState& s, Ds4PrefillScratch& p,
                    const Ds4DeviceLayer& d, const Rope& r, const Chunk& c, const float* raw,
                    const float* comp) {
  const int32_t hd = s.head_dim;
  f16_project(ctx, d.index_q_b, p.qr, p.index_q, kIndexerHeads * kIndexerHeadDim, s.n_lora_q, c.n);
  // Ropes and Hadamard-rotates the indexer queries, kIndexerHeads per row, so they match the
  // rotation applied to the pooled keys.
  rope_batch(ctx, s, r, p.index_q, kIndexerHeads, kIndexerHeadDim, c, 0);
  shared_gpu::launch_indexer_hadamard_fp4(ctx, ctx->stream, p.index_q, c.n * kIndexerHeads);
  f16_project(ctx, d.index_proj, p.h, p.index_weights, kIndexerHeads, s.n_embd, c.n);
  const float* keys = ctx->d_ds4_index_kv + int64_t{c.layer} * s.comp_cap * kIndexerHeadDim;
  // Scores c.end / 4 keys, one per ratio-4 entry up to the chunk's end, into rows of
  // p.score_stride floats.
  shared_gpu::launch_indexer_scores_batch(ctx, ctx->stream, p.index_scores,
                                          static_cast<const float*>(p.index_q),
                                          static_cast<const float*>(p.index_weights), keys,
                                          c.end / 4, c.n, c.pos, p.score_stride);
  // The top-k width grows with the scored span: end 3000 uses 1024, end 6000 uses 2048 and end
  // 10000 uses 4096.
  const int32_t width = c.end < 4100 ? 1024 : (c.end < 8196 ? 2048 : 4096);
  shared_gpu::launch_indexer_topk_batch(ctx, ctx->stream, p.index_topk,
                                        static_cast<const float*>(p.index_scores), c.n, c.pos,
                                        p.score_stride, width);
  const auto capacity = int32_t(kernels::flash_indexed_row_capacity(c.end, s.sliding_window,
                                                                    kIndexerTopK));
  shared_gpu::launch_mla_attn_flash_indexed_heads_batch_16(
      ctx, ctx->stream, p.heads, p.q, raw, comp, p.index_topk, c.pos, c.n, d.sinks, s.n_heads, hd,
      s.sliding_window, capacity);
}

void attend_chunk(GpuContext* ctx, Ds4DecodeState& s, Ds4PrefillScratch& p,
                  const Ds4DeviceLayer& d, const Rope& r, const Chunk& c, Mode mode,
                  bool compressed) {
  const int32_t hd = s.head_dim;
  // raw is the layer's latent cache of ctx_len rows of head_dim; the chunk's own rows were written
  // into it before attention.
  const float* raw = ctx->d_ds4_mla_kv + int64_t{c.layer} * s.ctx_len * hd;
  const float* comp =
      compressed ? ctx->d_ds4_comp_kv + int64_t{c.layer} * s.comp_cap * hd : nullptr;
  const int32_t q_width = s.n_heads * hd;
  switch (mode) {
    case Mode::BatchedDense: {
      // Uncompressed layers pass ratio 0 along with a null comp.
      const int32_t ratio = compressed ? d.ratio : 0;
      const auto capacity = int32_t(kernels::flash_dense_row_capacity(c.end, s.sliding_window, ratio));
      shared_gpu::launch_mla_attn_flash_heads_batch_16(
          ctx, ctx->stream, p.heads, static_cast<const float*>(p.q), raw, comp, c.pos, c.n, ratio,
          static_cast<const float*>(d.sinks), s.n_heads, hd, s.sliding_window, capacity);
      return;
    }
    case Mode::BatchedIndexed:
      attend_indexed(ctx, s, p, d, r, c, raw, comp);
      return;
    case Mode::PerToken:
      // Each row runs decode's compressor and then its attention, so the compressed cache and
      // window state advance one position at a time, as they do in decoding.
      for (int32_t t = 0; t < c.n; ++t) {
        const int32_t q = c.pos + t;
        const float* h = p.h + int64_t{t} * s.n_embd;
        compress_token(ctx, s, d, c.layer, q, r, h, false);
        attend_token(ctx, s, d, c.layer, q, r, true,
                     TokenRows{h, p.qr + int64_t{t} * s.n_lora_q, p.q + int64_t{t} * q_width,
                               p.heads + int64_t{t} * q_width},
                     false);
      }
      return;
  }
}

// Grouped low-rank output projection: each head group through its rows of attn_output_a into
// its column block of the latent, then attn_output_b. False when a strided copy failed.
bool output_projection(GpuContext* ctx, Ds4DecodeState& s, Ds4PrefillScratch& p,
                       const Ds4DeviceLayer& d, int32_t n) {
  const int32_t hd = s.head_dim, groups = s.n_out_group, rank = s.n_lora_o;
  // g is the width of one head group: n_heads / groups heads of head_dim each.
  const int32_t g = s.n_heads / groups * hd;
  // The size in bytes of one group's slice of the Q8_0 out_a weight: rank rows of g columns, with
  // 34 bytes for every 32 weights.
  const uint64_t group_bytes = uint64_t(rank) * uint64_t(g / 32) * 34;
  const size_t f = sizeof(float);
  for (int32_t k = 0; k < groups; ++k) {
    // Gathers group k's columns out of each token's heads row into a dense n x g block in
    // p.attn_out.
    if (!HIP_OK(ctx,
                hipMemcpy2DAsync(p.attn_out, size_t(g) * f, p.heads + int64_t{k} * g,
                                 size_t(s.n_heads) * hd * f, size_t(g) * f, size_t(n),
                                 hipMemcpyDeviceToDevice, ctx->stream),
                "hipMemcpy2DAsync(ctx->d_prefill_attn_out, (size_t)group_dim * sizeof(float), "
                "ctx->d_prefill_heads + (size_t)gi * group_dim, (size_t)n_heads * head_dim * "
                "sizeof(float), (size_t)group_dim * sizeof(float), n_tok, "
                "hipMemcpyDeviceToDevice, s)")) {
      return false;
    }
    // The half-precision copy is laid out row by row, so group k's rows begin rank * g elements
    // further on per group.
    const uint16_t* f16 = d.out_a.f16 != nullptr ? d.out_a.f16 + int64_t{k} * rank * g : nullptr;
    q8_project(ctx, ctx->stream, p, static_cast<const uint8_t*>(d.out_a.data) + k * group_bytes,
               f16, p.attn_out, p.qr, rank, g, n);
    // Scatters the group's rank outputs from p.qr into group k's column block of p.low, whose rows
    // are groups * rank wide.
    if (!HIP_OK(ctx,
                hipMemcpy2DAsync(p.low + int64_t{k} * rank, size_t(groups) * rank * f, p.qr,
                                 size_t(rank) * f, size_t(rank) * f, size_t(n),
                                 hipMemcpyDeviceToDevice, ctx->stream),
                "hipMemcpy2DAsync(ctx->d_prefill_low + (size_t)gi * group_rank, "
                "(size_t)n_groups * group_rank * sizeof(float), ctx->d_prefill_qr, "
                "(size_t)group_rank * sizeof(float), (size_t)group_rank * sizeof(float), n_tok, "
                "hipMemcpyDeviceToDevice, s)")) {
      return false;
    }
  }
  // Overwrites p.attn_out with the attention output, which post_mix then reads.
  q8_project(ctx, ctx->stream, p, d.out_b, p.low, p.attn_out, s.n_embd, groups * rank, n);
  return true;
}

void router(GpuContext* ctx, const Ds4DecodeState& s, Ds4PrefillScratch& p,
            const Ds4DeviceLayer& d, int32_t n) {
  // Scores every expert for each token from the FFN block input and applies the router activation
  // in place; the host reads p.router through ds4_gpu_prefill_router.
  shared_gpu::launch_f32_matvec_batch(ctx, ctx->stream, static_cast<const float*>(d.router),
                                      static_cast<const float*>(p.h), p.router, s.n_experts,
                                      s.n_embd, n);
  shared_gpu::launch_router_act_batch(ctx, ctx->stream, p.router, s.n_experts, n);
}

void shared_expert(GpuContext* ctx, hipStream_t stream, const Ds4DecodeState& s,
                   Ds4PrefillScratch& p, const Ds4DeviceLayer& d, int32_t n) {
  // Runs on the given stream: the gate and up projections, the activation written into
  // shared_gate, then the down projection into p.shared_out.
  q8_project(ctx, stream, p, d.shared_gate, p.h, p.shared_gate, s.n_shared, s.n_embd, n);
  q8_project(ctx, stream, p, d.shared_up, p.h, p.shared_up, s.n_shared, s.n_embd, n);
  // The clamped SwiGLU callback is used only when both a positive clamp and the callback are set.
  if (ctx->swiglu_clamp > 0.0f && ctx->swiglu_clamped != nullptr) {
    ctx->swiglu_clamped(stream, p.shared_gate, p.shared_up, s.n_shared * n, ctx->swiglu_clamp);
  } else {
    launch_entry(ctx, "silu_mul_batch", kernel_catalog_silu_mul_batch, stream, p.shared_gate,
                 static_cast<const float*>(p.shared_up), s.n_shared, n);
  }
  q8_project(ctx, stream, p, d.shared_down, p.shared_gate, p.shared_out, s.n_embd, s.n_shared, n);
}

bool q8_on_device(const DeviceWeight& w) { return w && w.type == kQ8_0Type; }

}  // namespace
}  // namespace parvelin::deepseek4

using namespace parvelin::deepseek4;
namespace shared_gpu = parvelin::shared_gpu;

// Copies n_tok embeddings into p.h and expands them into the hc_mult streams in p.hc; this must
// precede layer 0 of the chunk.
int ds4_gpu_prefill_upload(Ds4GpuContext* ctx, const float* embeddings, int32_t n_tok) {
  Ds4DecodeState* state = ds4_state(ctx);
  if (state == nullptr || embeddings == nullptr || n_tok <= 0) return -1;
  Ds4DecodeState& s = *state;
  Ds4PrefillScratch& p = s.prefill;
  // A null p.hc means the scratch is not allocated, and a chunk larger than its capacity would
  // overrun it.
  if (p.hc == nullptr || n_tok > p.capacity) return -1;
  if (!HIP_OK(ctx,
              hipMemcpyAsync(p.h, embeddings, size_t(n_tok) * s.n_embd * sizeof(float),
                             hipMemcpyHostToDevice, ctx->stream),
              "hipMemcpyAsync(ctx->d_prefill_h, h_embd, (size_t)n_tok * n_embd * sizeof(float), "
              "hipMemcpyHostToDevice, s)")) {
    return -1;
  }
  shared_gpu::launch_entry(ctx, "hc_init_batch", kernel_catalog_hc_init_batch, ctx->stream, p.hc,
                           static_cast<const float*>(p.h), s.n_embd, s.hc_mult, n_tok);
  return 0;
}

int ds4_gpu_prefill_layer(Ds4GpuContext* ctx, int32_t layer, int32_t n_tok, int32_t pos) {
  Ds4DecodeState* state = ds4_state(ctx);
  if (state == nullptr || !ctx->ds4_ready || layer < 0 || layer >= state->n_layers ||
      n_tok <= 0 || n_tok > state->prefill.capacity || pos < 0) {
    return -1;
  }
  Ds4DecodeState& s = *state;
  Ds4PrefillScratch& p = s.prefill;
  const Ds4DeviceLayer& d = s.layers[size_t(layer)];
  // Every dense projection of the layer must be Q8_0 on the device, otherwise the chunk is refused
  // before any work is queued.
  for (const DeviceWeight* w : {&d.q_a, &d.q_b, &d.kv, &d.out_a, &d.out_b, &d.shared_gate,
                                &d.shared_up, &d.shared_down}) {
    if (!q8_on_device(*w)) return -1;
  }
  // Rows past the latent cache would be written out of bounds: refuse the chunk as the decode
  // step refuses such a position.
  if (int64_t{pos} + n_tok > s.ctx_len) {
    std::fprintf(stderr,
                 "GPU: DS4 position %d exceeds GPU context length %u; increase the configured "
                 "context size\n",
                 int32_t(std::max<int64_t>(pos, s.ctx_len)), static_cast<unsigned>(s.ctx_len));
    return -1;
  }
  const Chunk c{layer, n_tok, pos, pos + n_tok};
  const int32_t hd = s.head_dim;
  const Rope r = rope_of(s, layer);
  PhaseClock clock(ctx, p);

  pre_mix(ctx, s, p, d.hc_attn_fn, d.hc_attn_scale, d.hc_attn_base, d.attn_norm, n_tok);
  // Low-rank query: project to n_lora_q, normalise with a weight, expand to all heads, then
  // normalise each head with no weight.
  q8_project(ctx, ctx->stream, p, d.q_a, p.h, p.qr, s.n_lora_q, s.n_embd, n_tok);
  shared_gpu::launch_rms_norm_w_batch(ctx, ctx->stream, static_cast<const float*>(p.qr),
                                      static_cast<const float*>(d.q_a_norm), p.qr, s.n_lora_q,
                                      n_tok, s.eps);
  q8_project(ctx, ctx->stream, p, d.q_b, p.qr, p.q, s.n_heads * hd, s.n_lora_q, n_tok);
  shared_gpu::launch_per_head_rms_nw_batch(ctx, ctx->stream, p.q, s.n_heads, hd, n_tok, s.eps);
  // One latent KV row per token, shared by all heads, which is normalised and roped before it is
  // cached.
  q8_project(ctx, ctx->stream, p, d.kv, p.h, p.kv, hd, s.n_embd, n_tok);
  shared_gpu::launch_rms_norm_w_batch(ctx, ctx->stream, static_cast<const float*>(p.kv),
                                      static_cast<const float*>(d.kv_a_norm), p.kv, hd, n_tok,
                                      s.eps);
  // Both queries and the KV row are roped forward at their positions, so the cache holds rows that
  // are already rotated.
  rope_batch(ctx, s, r, p.q, s.n_heads, hd, c, 0);
  rope_batch(ctx, s, r, p.kv, 1, hd, c, 0);
  shared_gpu::launch_kv_cache_write_batch(ctx, ctx->stream,
                                          ctx->d_ds4_mla_kv + int64_t{layer} * s.ctx_len * hd,
                                          static_cast<const float*>(p.kv), pos, n_tok, hd);
  // Timer 0 covers the pre-mix, the projections and the cache write.
  clock.mark(0);

  // Only ratio-4 and ratio-128 layers with a compressor and an allocated compressed cache are
  // compressed; the indexer also needs ratio 4 and its own cache.
  const bool compressed = (d.ratio == kRatio4 || d.ratio == kRatio128) && d.compressor() &&
                          ctx->d_ds4_comp_kv != nullptr;
  const bool indexer = compressed && d.ratio == kRatio4 && d.indexer() &&
                       ctx->d_ds4_index_kv != nullptr;
  const Mode mode = mode_of(ctx, d, c, compressed, indexer, p.score_stride);
  // PerToken compresses inside attend_chunk one row at a time, so it skips the batched compressor
  // here.
  if (compressed && mode != Mode::PerToken) compress_chunk(ctx, s, p, d, r, c, indexer);
  attend_chunk(ctx, s, p, d, r, c, mode, compressed);
  clock.mark(1);

  // The attention output heads are roped back with inverse 1 before the output projection.
  rope_batch(ctx, s, r, p.heads, s.n_heads, hd, c, 1);
  if (!output_projection(ctx, s, p, d, n_tok)) return -1;
  post_mix(ctx, s, p, p.attn_out, n_tok);
  // The FFN pre_mix overwrites p.h and p.split, which the router, the shared expert and finish's
  // post_mix rely on.
  pre_mix(ctx, s, p, d.hc_ffn_fn, d.hc_ffn_scale, d.hc_ffn_base, d.ffn_norm, n_tok);

  // Example: a 32-token chunk runs the shared expert on shared_stream, while a 31-token chunk runs
  // it in line after the router.
  p.shared_async = n_tok > kSharedAsyncTokens;
  ctx->ds4_prefill_shared_pending = p.shared_async;
  if (p.shared_async) {
    // The shared stream waits on batch_event[0], recorded after the FFN pre_mix, before it reads
    // p.h.
    if (!HIP_OK(ctx, hipEventRecord(ctx->batch_event[0], ctx->stream),
                "hipEventRecord(ctx->batch_event[0], s)") ||
        !HIP_OK(ctx, hipStreamWaitEvent(ctx->shared_stream, ctx->batch_event[0], 0),
                "hipStreamWaitEvent( ctx->shared_stream, ctx->batch_event[0], 0)")) {
      return -1;
    }
    shared_expert(ctx, ctx->shared_stream, s, p, d, n_tok);
    // shared_event marks the end of the shared expert; ds4_gpu_prefill_finish makes the main
    // stream wait on it before it adds p.shared_out.
    if (!HIP_OK(ctx, hipEventRecord(ctx->shared_event, ctx->shared_stream),
                "hipEventRecord(ctx->shared_event, ctx->shared_stream)")) {
      return -1;
    }
    // The router is queued on the main stream while the shared expert may still be running on the
    // other stream.
    router(ctx, s, p, d, n_tok);
  } else {
    router(ctx, s, p, d, n_tok);
    shared_expert(ctx, ctx->stream, s, p, d, n_tok);
  }
  // Timer 2 covers the output projection, both mixes, the router and any in-line shared expert.
  clock.mark(2);
  return 0;
}

int ds4_gpu_prefill_router(Ds4GpuContext* ctx, float* out, int32_t n_tok) {
  Ds4DecodeState* state = ds4_state(ctx);
  if (state == nullptr || out == nullptr || n_tok <= 0 || n_tok > state->prefill.capacity) {
    return -1;
  }
  Ds4PrefillScratch& p = state->prefill;
  const size_t bytes = size_t(n_tok) * size_t(state->n_experts) * sizeof(float);
  // In the async case the scores go through pinned host memory and only the main stream is
  // drained; otherwise they are read with hipMemcpy.
  if (p.shared_async) {
    if (!HIP_OK(ctx,
                hipMemcpyAsync(p.host_router, p.router, bytes, hipMemcpyDeviceToHost,
                               ctx->stream),
                "hipMemcpyAsync(ctx->h_prefill_router, ctx->d_prefill_router, bytes, "
                "hipMemcpyDeviceToHost, ctx->stream)") ||
        !HIP_OK(ctx, hipStreamSynchronize(ctx->stream), "hipStreamSynchronize(ctx->stream)")) {
      return -1;
    }
    // bytes / sizeof(float) is n_tok * n_experts scores.
    std::copy(p.host_router, p.host_router + bytes / sizeof(float), out);
    return 0;
  }
  return HIP_OK(ctx, hipMemcpy(out, p.router, bytes, hipMemcpyDeviceToHost),
                "hipMemcpy(h_router, ctx->d_prefill_router, bytes, hipMemcpyDeviceToHost)")
             ? 0
             : -1;
}

// Queues pair_count expert ids and their weights into p.selected and p.scores on the main stream;
// pair_capacity is n_tok * n_experts_used of the allocated scratch.
int ds4_gpu_prefill_routes(Ds4GpuContext* ctx, const int32_t* selected, const float* scores,
                           int32_t pair_count) {
  Ds4DecodeState* state = ds4_state(ctx);
  if (state == nullptr || selected == nullptr || scores == nullptr || pair_count <= 0 ||
      pair_count > state->prefill.pair_capacity) {
    return -1;
  }
  Ds4PrefillScratch& p = state->prefill;
  return HIP_OK(ctx,
                hipMemcpyAsync(p.selected, selected, size_t(pair_count) * sizeof(int32_t),
                               hipMemcpyHostToDevice, ctx->stream),
                "hipMemcpyAsync(ctx->d_prefill_selected, selected, (size_t)pair_count * "
                "sizeof(int), hipMemcpyHostToDevice, s)") &&
                 HIP_OK(ctx,
                        hipMemcpyAsync(p.scores, scores, size_t(pair_count) * sizeof(float),
                                       hipMemcpyHostToDevice, ctx->stream),
                        "hipMemcpyAsync(ctx->d_prefill_scores, scores, (size_t)pair_count * "
                        "sizeof(float), hipMemcpyHostToDevice, s)")
             ? 0
             : -1;
}

int ds4_gpu_prefill_finish(Ds4GpuContext* ctx, int32_t n_tok) {
  Ds4DecodeState* state = ds4_state(ctx);
  if (state == nullptr || n_tok < 1 || n_tok > state->prefill.capacity) return -1;
  Ds4DecodeState& s = *state;
  Ds4PrefillScratch& p = s.prefill;
  // The wait is queued on the main stream, so the host does not block; clearing both flags marks
  // the shared output as consumed.
  if (p.shared_async) {
    if (!HIP_OK(ctx, hipStreamWaitEvent(ctx->stream, ctx->shared_event, 0),
                "hipStreamWaitEvent(s, ctx->shared_event, 0)")) {
      return -1;
    }
    p.shared_async = false;
    ctx->ds4_prefill_shared_pending = false;
  }
  // Adds the shared expert's output into p.moe_out in place; p.moe_out must already hold the
  // routed experts' sum.
  shared_gpu::launch_entry(ctx, "vec_add_batch_flat", kernel_catalog_vec_add_batch_flat,
                           ctx->stream, p.moe_out, static_cast<const float*>(p.moe_out),
                           static_cast<const float*>(p.shared_out), s.n_embd, n_tok);
  // Folds the FFN output into the streams, using the split saved by this layer's FFN pre_mix.
  post_mix(ctx, s, p, p.moe_out, n_tok);
  return 0;
}

float* ds4_gpu_prefill_logits(Ds4GpuContext* ctx, const Ds4NativeModel* model, int32_t token) {
  Ds4DecodeState* state = ds4_state(ctx);
  // token is checked only against the scratch capacity, not against the chunk's n_tok.
  if (state == nullptr || token < 0 || token >= state->prefill.capacity) return nullptr;
  Ds4DecodeState& s = *state;
  float* streams = s.d_hc;
  // Points the decode state's streams at row `token` of the prefill streams for one ds4_gpu_logits
  // call, then restores the decode pointer.
  s.d_hc = s.prefill.hc + int64_t{token} * s.hc_dim;
  float* logits = ds4_gpu_logits(ctx, model);
  s.d_hc = streams;
  return logits;
}
