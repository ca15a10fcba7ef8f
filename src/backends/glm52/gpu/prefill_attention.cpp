// One decoder layer of the batched prefill for every token of a chunk: norms, query and latent
// projections, rotary embedding, the latent cache rows, the sparse-attention indexer, attention
// in the latent space (one batched launch, dense or over the indexer's selection, or one launch
// per token), output projection and residual, the FFN norm and then either the whole dense MLP
// or the router scores and the shared expert.
#include <cmath>
#include <cstdio>

#include "backends/glm52/gpu/glm_device_state.h"
#include "backends/glm52/gpu/glm_prefill_gpu.h"
#include "backends/glm52/settings_keys.h"
#include "backends/shared_gpu/context.h"
#include "backends/shared_gpu/launch.h"
#include "settings/setting_keys.h"

namespace parvelin::glm52 {
namespace {

using shared_gpu::Family;
using shared_gpu::GpuContext;

// Width of each indexer head's query and of each cached indexer key row; the indexer only runs
// when the model's b.ik equals it, so the indexer buffers are all laid out in units of this width.
constexpr int32_t kIndexerKey = 128;
// The per-token path uses the power-of-two top-k sort while the scored length p + 1 fits in 4096,
// that is p <= 4095, and the simple top-k beyond that.
constexpr int32_t kPow2SortWidth = 4096;
// Shared-memory budget checked before picking a kernel: 32768 bytes is 8192 floats.
constexpr size_t kSharedBytes = 32768;
// Chunks of fewer than 16 tokens use the tile-8 absorption kernel even when hipBLAS is ready.
constexpr int32_t kAbsorbBlasMinTokens = 16;
// Element type given to launch_kv_write_batch: indexer keys are stored as F16 in uint16_t rows,
// latent rows as F32.
constexpr uint8_t kCacheF16 = 0, kCacheF32 = 1;

// True when the named GLM setting is switched off, so every flag read through it defaults to on.
bool off(const char* key) { return shared_gpu::setting_off(Family::Glm, key); }

struct AttnSettings {
  int32_t rope_mode = 1;  // 1 adjacent pairs, 0 NeoX halves
  int32_t index_mode = 1;
  bool dsa = true;
  bool batched_attn = true;
  bool batched_dsa = true;

  // Read afresh on each layer call, so a changed setting applies from the next layer onward.
  static AttnSettings read() {
    AttnSettings s;
    // Any presence of the split key selects NeoX halves, whatever its value.
    s.rope_mode =
        shared_gpu::setting_lookup(Family::Glm, settings::kGlmRopeSplitKey) != nullptr ? 0 : 1;
    // A nonzero integer selects NeoX halves for the indexer; the default 0 keeps adjacent pairs.
    s.index_mode = shared_gpu::setting_int(Family::Glm, kGlmIndexNeox, 0) != 0 ? 0 : 1;
    s.dsa = !off(kGlmDsa);
    s.batched_attn = !off(settings::kGlmPrefillBatchedAttnKey);
    s.batched_dsa = !off(settings::kGlmPrefillBatchedDsaKey);
    return s;
  }
};

// One chunk's layer: the fixed facts every step below needs.
struct Chunk {
  GpuContext* ctx;
  GlmDecodeBuffers& b;
  GlmPrefillScratch& s;
  const GlmDeviceLayer& d;
  // n is the chunk's token count, position the first token's absolute position, and end = position
  // + n, one past the last.
  int32_t layer, n, position, end;
  // Slice of ctx->d_glm_kv for this layer: ctx_len rows of kdim floats indexed by absolute
  // position.
  float* cache;    // the layer's latent rows
  uint16_t* keys;  // the layer's indexer keys
};

// y = W x for all n tokens at once, m outputs of k inputs each; every caller turns a false result
// into the error return -2.
bool project(const Chunk& c, const DeviceWeight& w, const float* x, float* y, int32_t m,
             int32_t k) {
  return glm_hipblaslt_project(c.ctx, w.data, w.type, x, y, m, k, c.n);
}

// The chunk's first position and token count come from c, so callers give only the layout: row
// stride, vectors per row, vector length, and the offset and count of rotated elements.
void rope(const Chunk& c, float* x, int32_t stride, int32_t vectors, int32_t length, int32_t offset,
          int32_t dims, int32_t mode) {
  shared_gpu::launch_rope_neox_batch(c.ctx, c.ctx->stream, x, stride, vectors, length, offset, dims,
                                     c.position, c.n, c.b.rope_base, mode);
}

// The indexer's queries, keys and head weights, with the keys written to the layer's cache.
bool run_indexer_projections(const Chunk& c, const AttnSettings& st) {
  const GlmDecodeBuffers& b = c.b;
  if (!project(c, c.d.idx_q_b, c.s.qa, c.s.idx_q, b.ih * kIndexerKey, b.glm_q_lora) ||
      !project(c, c.d.idx_k, c.s.norm, c.s.idx_k, kIndexerKey, b.ne) ||
      !project(c, c.d.idx_proj, c.s.norm, c.s.idx_w, b.ih, b.ne)) {
    return false;
  }
  // Keys are layer-normed before rotation and rotated before caching; scoring reads them back from
  // the cache, so this order must hold.
  shared_gpu::launch_layer_norm_batch(c.ctx, c.ctx->stream, c.s.idx_k, c.d.idx_k_norm,
                                      c.d.idx_k_norm_bias, kIndexerKey, c.n, b.eps);
  rope(c, c.s.idx_q, b.ih * kIndexerKey, b.ih, kIndexerKey, 0, kIndexerKey, st.index_mode);
  rope(c, c.s.idx_k, kIndexerKey, 1, kIndexerKey, 0, kIndexerKey, st.index_mode);
  // Writes the chunk's n key rows at positions position..end-1 as F16; both scoring paths read
  // keys up to each token's own position from here, so this must run before attend.
  shared_gpu::launch_kv_write_batch(c.ctx, c.ctx->stream, c.keys, c.s.idx_k, c.position, c.n,
                                    b.ctx_len, kIndexerKey, kCacheF16);
  return true;
}

// Rounds the chunk end up to a sort width, e.g. end 1500 gives 2048; returns 0 for any end above
// 4096.
int32_t topk_width(int32_t end) {
  if (end <= 1024) return 1024;
  if (end <= 2048) return 2048;
  if (end <= 4096) return 4096;
  return 0;
}

// For each head, maps the leading qk_nope elements of its query slot (stride qkh) through
// k_b_absorbed into a kvl-wide latent query in s.edown.
void absorb_queries(const Chunk& c) {
  glm_absorb_gemm(c.ctx, c.ctx->stream, c.d.k_b_absorbed, c.s.q, c.s.edown, c.b.nh, c.b.qkh,
                  c.b.qk_nope, c.b.kvl, c.n);
}

// Maps each head's kvl-wide latent result in s.edown through v_b_absorbed to vh values per head in
// s.attn.
void absorb_values(const Chunk& c) {
  glm_absorb_gemm(c.ctx, c.ctx->stream, c.d.v_b_absorbed, c.s.edown, c.s.attn, c.b.nh, c.b.kvl,
                  c.b.kvl, c.b.vh, c.n);
}

// One launch per token: the indexer's selection of an own-indexer layer, then sparse or dense
// attention by position. Returns whether any selection row was produced.
bool attend_per_token(const Chunk& c, bool sparse, bool own_indexer, float scale) {
  GpuContext* ctx = c.ctx;
  const GlmDecodeBuffers& b = c.b;
  bool produced = false;
  // Token i reads its query at i × nh × qkh, writes at i × nh × vh, and uses selection row i of
  // glm_idx_topk entries.
  for (int32_t i = 0; i < c.n; ++i) {
    const int32_t p = c.position + i;
    const float* q = c.s.q + size_t(i) * size_t(b.nh) * size_t(b.qkh);
    float* out = c.s.attn + size_t(i) * size_t(b.nh) * size_t(b.vh);
    int32_t* row = c.s.idx_topk + size_t(i) * size_t(b.glm_idx_topk);
    // Selection only runs once a token sees more keys than it keeps: with glm_idx_topk 2048, p =
    // 2047 sees 2048 keys and stays dense, p = 2048 selects.
    if (own_indexer && p >= b.glm_idx_topk) {
      shared_gpu::launch_indexer_scores_dsa(
          ctx, ctx->stream, b.d_glm_idx_scores, c.s.idx_q + size_t(i) * size_t(b.ih) * kIndexerKey,
          c.s.idx_w + size_t(i) * size_t(b.ih), c.keys, p + 1, b.ih, kIndexerKey);
      // p > 4095 means p + 1 scores no longer fit the 4096-wide sort.
      if (p > kPow2SortWidth - 1) {
        shared_gpu::launch_indexer_topk_simple(ctx, ctx->stream, row, b.d_glm_idx_scores, p + 1,
                                               b.glm_idx_topk);
      } else {
        shared_gpu::launch_indexer_topk_pow2(ctx, ctx->stream, row, b.d_glm_idx_scores, p + 1,
                                             b.glm_idx_topk, kPow2SortWidth);
      }
      produced = true;
    }
    // On a layer without its own indexer, row holds the selection an earlier layer of this chunk
    // left behind.
    if (sparse && p >= b.glm_idx_topk) {
      shared_gpu::launch_entry(
          ctx, "mla_attn_absorbed_indexed", kernel_catalog_mla_attn_absorbed_indexed, ctx->stream,
          q, c.d.k_b_absorbed, c.d.v_b_absorbed, c.cache, row, out, b.nh, b.qk_nope, b.rope_dims,
          b.qkh, b.kvl, b.vh, p + 1, b.glm_idx_topk, 0, scale);
    } else if (size_t(b.qk_nope + b.rope_dims + 2 * b.kvl + 256 + p + 1) * sizeof(float) <=
               kSharedBytes) {
      shared_gpu::launch_entry(ctx, "mla_attn_absorbed_fast", kernel_catalog_mla_attn_absorbed_fast,
                               ctx->stream, q, c.d.k_b_absorbed, c.d.v_b_absorbed, c.cache, out,
                               b.nh, b.qk_nope, b.rope_dims, b.qkh, b.kvl, b.vh, p + 1, scale);
    } else {
      shared_gpu::launch_entry(ctx, "mla_attn_absorbed", kernel_catalog_mla_attn_absorbed,
                               ctx->stream, q, c.d.k_b_absorbed, c.d.v_b_absorbed, c.cache, out,
                               b.nh, b.qk_nope, b.rope_dims, b.qkh, b.kvl, b.vh, p + 1, 0, scale);
    }
  }
  return produced;
}

void attend(const Chunk& c, const AttnSettings& st, bool sparse, bool own_indexer) {
  GpuContext* ctx = c.ctx;
  const GlmDecodeBuffers& b = c.b;
  // Softmax scale from the full query head width, e.g. qkh 256 gives 0.0625.
  const float scale = 1.0f / std::sqrt(static_cast<float>(b.qkh));
  const size_t shared = size_t(c.end + b.kdim + 256) * sizeof(float);
  // Both batched paths require ne × experts-used to be at least nh × kvl; the per-token path does
  // not.
  const bool room = int64_t(b.ne) * ctx->n_experts_used >= int64_t(b.nh) * b.kvl;
  // A sparse layer still takes the dense batch when glm_idx_topk >= end, since no token of the
  // chunk then sees more keys than it would keep.
  if (st.batched_attn && shared <= kSharedBytes && room && (!sparse || b.glm_idx_topk >= c.end)) {
    absorb_queries(c);
    shared_gpu::launch_mla_attn_absorbed_core_batch(ctx, ctx->stream, c.s.q, c.s.edown, c.cache,
                                                    b.nh, b.rope_dims, b.qkh, b.qk_nope, b.kvl, c.n,
                                                    c.position, scale);
    absorb_values(c);
    return;
  }
  // Batched selection needs the score and top-k scratch and a score capacity covering the chunk
  // end.
  if (sparse && st.batched_dsa && c.s.idx_scores != nullptr && c.s.idx_topk != nullptr &&
      c.s.ctx_capacity >= c.end && room) {
    // Only an indexer-owning layer rescores; other sparse layers reuse s.idx_topk from the layer
    // recorded in glm_pf_topk_layer.
    if (own_indexer) {
      shared_gpu::launch_indexer_scores_dsa_batch(ctx, ctx->stream, c.s.idx_scores, c.s.idx_q,
                                                  c.s.idx_w, c.keys, c.n, c.position,
                                                  c.s.ctx_capacity, b.ih, b.ik);
      shared_gpu::launch_indexer_topk_dsa_batch(ctx, ctx->stream, c.s.idx_topk, c.s.idx_scores, c.n,
                                                c.position, c.s.ctx_capacity, b.glm_idx_topk,
                                                topk_width(c.end));
      ctx->glm_pf_topk_layer = c.layer;
    }
    absorb_queries(c);
    shared_gpu::launch_mla_attn_absorbed_indexed_core_batch(
        ctx, ctx->stream, c.s.q, c.s.edown, c.cache, c.s.idx_topk, b.nh, b.rope_dims, b.qkh,
        b.qk_nope, b.kvl, c.n, c.position, b.glm_idx_topk, scale);
    absorb_values(c);
    return;
  }
  // The layer is recorded only when the per-token loop actually produced a selection row.
  if (attend_per_token(c, sparse, own_indexer, scale) && own_indexer) {
    ctx->glm_pf_topk_layer = c.layer;
  }
}

// gate = SiLU(gate W x) * (up W x), out = down W gate, over all tokens; false when refused.
bool gated_mlp(const Chunk& c, const DeviceWeight& gate, const DeviceWeight& up,
               const DeviceWeight& down, int32_t width) {
  // s.gate and s.up each hold n × width floats; the result lands in s.ffn_out, which the dense
  // caller adds to the residual and the MoE path adds to the routed sum.
  if (!project(c, gate, c.s.norm, c.s.gate, width, c.b.ne) ||
      !project(c, up, c.s.norm, c.s.up, width, c.b.ne)) {
    return false;
  }
  shared_gpu::launch_silu_mul(c.ctx, c.ctx->stream, c.s.gate, c.s.up, c.n * width);
  return project(c, down, c.s.gate, c.s.ffn_out, c.b.ne, width);
}

}  // namespace

void glm_absorb_gemm(GlmGpuContext* ctx, hipStream_t stream, const float* w, const float* x,
                     float* y, int32_t heads, int32_t in_stride, int32_t in_len, int32_t out_len,
                     int32_t n) {
  // Column-major strided batch over heads: head h computes Y_h (out_len × n) = W_h (out_len ×
  // in_len) × X_h, where token t's input is the first in_len floats at t·heads·in_stride +
  // h·in_stride; any non-negative glm_absorb_blas lets BLAS be tried.
  const bool blas = in_stride >= in_len && in_len > 0 && out_len > 0 && heads > 0 && w != nullptr &&
                    x != nullptr && y != nullptr && ctx->blas_ready && ctx->glm_absorb_blas >= 0 &&
                    n >= kAbsorbBlasMinTokens && !off(settings::kGlmPrefillAbsorbBlasKey);
  if (blas) {
    const float alpha = 1.0f, beta = 0.0f;
    hipblasStatus_t st = hipblasSetStream(ctx->blas, stream);
    if (st == HIPBLAS_STATUS_SUCCESS) {
      st = hipblasGemmStridedBatchedEx(
          ctx->blas, HIPBLAS_OP_N, HIPBLAS_OP_N, out_len, n, in_len, &alpha, w, HIP_R_32F, out_len,
          int64_t(out_len) * in_len, x, HIP_R_32F, heads * in_stride, in_stride, &beta, y,
          HIP_R_32F, heads * out_len, out_len, heads, HIPBLAS_COMPUTE_32F, HIPBLAS_GEMM_DEFAULT);
    }
    // Success marks hipBLAS as proven for this context.
    if (st == HIPBLAS_STATUS_SUCCESS) {
      ctx->glm_absorb_blas = 1;
      return;
    }
    // Any other status is reported as an error and the call returns without running the kernel, so
    // y is not written.
    if (st != HIPBLAS_STATUS_INVALID_VALUE && st != HIPBLAS_STATUS_NOT_SUPPORTED &&
        st != HIPBLAS_STATUS_ARCH_MISMATCH) {
      std::fprintf(stderr, "GLM prefill F32 absorption BLAS failed (status=%d)\n", int(st));
      shared_gpu::native_error(ctx, int32_t(st), "GLM prefill F32 absorption BLAS",
                               "hipBLAS operation failed");
      return;
    }
    // Invalid-value, not-supported and arch-mismatch statuses set glm_absorb_blas to -1, so this
    // and every later call use the tile-8 kernel.
    std::fprintf(stderr,
                 "GLM prefill F32 absorption BLAS unavailable; using tile-8 kernel (status=%d)\n",
                 int(st));
    ctx->glm_absorb_blas = -1;
  }
  shared_gpu::launch_entry(ctx, "mla_absorb_batch_8", kernel_catalog_mla_absorb_batch_8, stream, w,
                           x, y, heads, in_stride, 0, in_len, out_len, n);
}

// Returns -1 on bad arguments or a failed copy or sync, -2 when a projection refuses, 1 once a
// dense layer has updated s.x, and 0 when the routed experts still have to run through
// g52_gpu_glm_prefill_moe.
int g52_gpu_glm_prefill_attention(GlmGpuContext* ctx, int32_t layer, int32_t n, int32_t position,
                                  float* router_out) {
  GlmDecodeBuffers* state = glm_state(ctx);
  if (state == nullptr || layer < 0 || n < 2 || layer >= state->n_decode_layers ||
      n > state->prefill.capacity || position < 0 || int64_t(position) + n > state->ctx_len) {
    return -1;
  }
  GlmDecodeBuffers& b = *state;
  GlmPrefillScratch& s = b.prefill;
  const GlmDeviceLayer& d = b.layers[size_t(layer)];
  const AttnSettings st = AttnSettings::read();
  const Chunk c{
      ctx,
      b,
      s,
      d,
      layer,
      n,
      position,
      position + n,
      ctx->d_glm_kv + size_t(layer) * size_t(b.ctx_len) * size_t(b.kdim),
      static_cast<uint16_t*>(ctx->d_glm_idx_kv) + size_t(layer) * size_t(b.ctx_len) * kIndexerKey};
  hipStream_t stream = ctx->stream;

  // A new chunk (layer 0, or a changed position or size) forgets any earlier selection, so layers
  // of one chunk must be called in order.
  if (layer == 0 || position != ctx->glm_pf_chunk_pos || n != ctx->glm_pf_chunk_n) {
    ctx->glm_pf_chunk_pos = position;
    ctx->glm_pf_chunk_n = n;
    ctx->glm_pf_topk_layer = -1;
  }
  // s.x is the residual hidden state, n rows of ne floats.
  shared_gpu::launch_rms_norm_batch(ctx, stream, s.x, d.attn_norm, s.norm, b.ne, n, b.eps);
  if (!project(c, d.q_a, s.norm, s.qa, b.glm_q_lora, b.ne)) return -2;
  shared_gpu::launch_rms_norm_batch(ctx, stream, s.qa, d.q_a_norm, s.qa, b.glm_q_lora, n, b.eps);
  if (!project(c, d.q_b, s.qa, s.q, b.nh * b.qkh, b.glm_q_lora)) return -2;
  if (!project(c, d.kv_a, s.norm, s.kvc, b.kdim, b.ne)) return -2;
  // Norms only the first kvl floats of each kdim row; the rope tail from kvl onward is rotated
  // next.
  shared_gpu::launch_rms_prefix_batch(ctx, stream, s.kvc, b.kdim, d.kv_a_norm, b.kvl, n, b.eps);
  // Each head rotates rope_dims elements after its qk_nope leading ones.
  rope(c, s.q, b.nh * b.qkh, b.nh, b.qkh, b.qk_nope, b.rope_dims, st.rope_mode);
  rope(c, s.kvc, b.kdim, 1, b.kdim, b.kvl, b.rope_dims, st.rope_mode);
  // The chunk's own latent rows must be cached before attention, which reads rows up to each
  // token's position.
  shared_gpu::launch_kv_write_batch(ctx, stream, c.cache, s.kvc, position, n, b.ctx_len, b.kdim,
                                    kCacheF32);

  const bool indexer_on = b.ik == kIndexerKey && st.dsa && b.glm_idx_topk >= 1 &&
                          b.d_glm_idx_topk != nullptr && s.idx_topk != nullptr;
  bool sparse = false, own_indexer = false;
  if (indexer_on && d.indexer) {
    if (!run_indexer_projections(c, st)) return -2;
    sparse = own_indexer = true;
  } else if (indexer_on) {
    // A layer without an indexer is sparse only if an earlier layer of this chunk left a
    // selection.
    sparse = ctx->glm_pf_topk_layer >= 0;
  }
  attend(c, st, sparse, own_indexer);

  if (!project(c, d.output, s.attn, s.o, b.ne, b.nh * b.vh)) return -2;
  // Adds the attention output to the residual in place.
  shared_gpu::launch_vec_add_batch(ctx, stream, s.x, s.x, s.o, b.ne, n);
  shared_gpu::launch_rms_norm_batch(ctx, stream, s.x, d.ffn_norm, s.norm, b.ne, n, b.eps);
  if (d.dense) {
    if (!gated_mlp(c, d.gate, d.up, d.down, b.dense_ffn)) return -2;
    shared_gpu::launch_vec_add_batch(ctx, stream, s.x, s.x, s.ffn_out, b.ne, n);
    return 1;
  }
  const int32_t experts = ctx->n_experts_total;
  if (!project(c, d.router, s.norm, s.router, experts, b.ne)) return -2;
  // Sigmoid scores for n × experts entries; router_out must hold that many floats, and the
  // synchronize makes them readable on the host on return.
  shared_gpu::launch_sigmoid(ctx, stream, s.router, n * experts);
  if (hipMemcpyAsync(router_out, s.router, size_t(n) * size_t(experts) * sizeof(float),
                     hipMemcpyDeviceToHost, stream) != hipSuccess ||
      hipStreamSynchronize(stream) != hipSuccess) {
    return -1;
  }
  // The routed experts add to the shared expert's output; without a shared expert, to zeros.
  if (b.n_shared == 0) {
    const size_t bytes = size_t(n) * size_t(b.ne) * sizeof(float);
    return hipMemsetAsync(s.ffn_out, 0, bytes, stream) == hipSuccess ? 0 : -1;
  }
  // The shared expert's output is left in s.ffn_out for g52_gpu_glm_prefill_moe to add.
  if (!gated_mlp(c, d.shared_gate, d.shared_up, d.shared_down, b.n_shared)) return -2;
  return 0;
}

}  // namespace parvelin::glm52
