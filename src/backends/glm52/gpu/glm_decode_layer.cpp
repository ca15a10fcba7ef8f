// The attention half of one GLM-5.2 decode layer for one token: norms, query and latent
// projections, rotary embedding, the latent KV cache row, the sparse-attention indexer and its
// top-k, attention in the latent space, output projection and residual, the FFN norm and, in a
// MoE layer, the sigmoid router scores read back to the host.
#include <cmath>
#include <cstdio>
#include <vector>

#include "backends/glm52/gpu/glm_device_state.h"
#include "backends/glm52/gpu/glm_gpu.h"
#include "backends/glm52/settings_keys.h"
#include "backends/shared_gpu/context.h"
#include "backends/shared_gpu/launch.h"

namespace parvelin::glm52 {
namespace {

using shared_gpu::Family;
using shared_gpu::GpuContext;
using shared_gpu::launch_entry;

// Key width of the sparse-attention indexer; the indexer runs only when the buffers' ik equals it.
constexpr int32_t kIndexerKey = 128;
// Slots up to one less than this use the pow2 top-k kernel, which also receives it as its width;
// later slots use the simple kernel.
constexpr int32_t kPow2SortWidth = 4096;
// Shared-memory limit for the fast dense attention kernel; a larger need falls back to the general
// kernel.
constexpr size_t kFastAttentionSharedBytes = 32768;

// Read on every layer call. dsa, grouped and staged stay on unless explicitly set off; the rest
// default off.
struct LayerSettings {
  bool q8 = false;
  int32_t neox = 0;
  int32_t index_neox = 0;
  bool dsa = true;
  bool grouped = true;
  bool staged = true;
  bool attn_old = false;
  bool dbg = false;

  static LayerSettings read() {
    LayerSettings s;
    s.q8 = shared_gpu::setting_on(Family::Glm, kGlmDecodeQ8Dp4a);
    s.neox = shared_gpu::setting_int(Family::Glm, kGlmNeox, 0);
    s.index_neox = shared_gpu::setting_int(Family::Glm, kGlmIndexNeox, 0);
    s.dsa = !shared_gpu::setting_off(Family::Glm, kGlmDsa);
    s.grouped = !shared_gpu::setting_off(Family::Glm, kGlmDecodeGroupedAttn);
    s.staged = !shared_gpu::setting_off(Family::Glm, kGlmStagedAttn);
    s.attn_old = shared_gpu::setting_on(Family::Glm, kGlmAttnOld);
    // dbg is on whenever the key exists, whatever its value.
    s.dbg = shared_gpu::setting_lookup(Family::Glm, kGlmDbg) != nullptr;
    return s;
  }
};

// Quantizes n floats into the shared q8 buffers that the next q8 product reads, so each q8 product
// must follow the quantize of its own input.
void quantize(GpuContext* ctx, GlmDecodeBuffers& b, const float* x, int32_t n) {
  launch_entry(ctx, "quantize_f32_q8", kernel_catalog_quantize_f32_q8, ctx->stream, x,
               b.d_input_q8, b.d_input_q8_scales, n);
}

// In q8 mode, x must be the vector most recently quantized, because the product reads the
// quantized buffers; the float path reads x itself.
void product(GpuContext* ctx, GlmDecodeBuffers& b, bool q8, const DeviceWeight& w,
             const float* x, float* y, int32_t rows, int32_t cols) {
  if (q8) {
    shared_gpu::matvec_q8_dispatch(ctx, ctx->stream, w.data, w.type, x, b.d_input_q8,
                                   b.d_input_q8_scales, y, rows, cols);
  } else {
    shared_gpu::matvec_dispatch(ctx, ctx->stream, w.data, w.type, x, y, rows, cols);
  }
}

// Blocking copy of n floats to the host, returning their Euclidean norm for the debug line.
double norm_of(const float* device, size_t n) {
  std::vector<float> host(n);
  hipMemcpy(host.data(), device, n * sizeof(float), hipMemcpyDeviceToHost);
  double sum = 0.0;
  for (float v : host) sum += double(v) * double(v);
  return std::sqrt(sum);
}

// Returns the selection count e (0: dense attention over every cached row).
int32_t run_indexer(GpuContext* ctx, GlmDecodeBuffers& b, const GlmDeviceLayer& d,
                    const LayerSettings& s, int32_t layer, int32_t position, int32_t slot) {
  // Indexing needs a context longer than top-k, DSA on, the expected key width, a positive top-k
  // and its device buffer; otherwise attention stays dense.
  const bool enabled = b.ctx_len > b.glm_idx_topk && s.dsa && b.ik == kIndexerKey &&
                       b.glm_idx_topk > 0 && b.d_glm_idx_topk != nullptr;
  if (!enabled) return 0;
  // A layer without indexer weights computes nothing here, but the return below can still reuse a
  // selection made earlier at the same slot.
  if (d.indexer) {
    // The caller has already quantized d_glm_qa for q_b, so idx_q_b reads it from the q8 buffers.
    // d_norm is then requantized for the key and weight projections.
    if (s.q8) {
      product(ctx, b, true, d.idx_q_b, b.d_glm_qa, b.d_glm_idx_q, b.ih * kIndexerKey,
              b.glm_q_lora);
      quantize(ctx, b, b.d_norm, b.ne);
      product(ctx, b, true, d.idx_k, b.d_norm, b.d_glm_idx_k, kIndexerKey, b.ne);
      product(ctx, b, true, d.idx_proj, b.d_norm, b.d_glm_idx_w, b.ih, b.ne);
    } else {
      product(ctx, b, false, d.idx_q_b, b.d_glm_qa, b.d_glm_idx_q, b.ih * kIndexerKey,
              b.glm_q_lora);
      product(ctx, b, false, d.idx_k, b.d_norm, b.d_glm_idx_k, kIndexerKey, b.ne);
      product(ctx, b, false, d.idx_proj, b.d_norm, b.d_glm_idx_w, b.ih, b.ne);
    }
    shared_gpu::launch_layer_norm(ctx, ctx->stream, b.d_glm_idx_k, d.idx_k_norm,
                                  d.idx_k_norm_bias, b.d_glm_idx_k, b.eps);
    // Rotates all ih indexer query heads and the single key from offset 0 across all kIndexerKey
    // dimensions.
    launch_entry(ctx, "rope_neox", kernel_catalog_rope_neox, ctx->stream, b.d_glm_idx_q, b.ih,
                 kIndexerKey, 0, kIndexerKey, position, b.rope_base, s.index_neox);
    launch_entry(ctx, "rope_neox", kernel_catalog_rope_neox, ctx->stream, b.d_glm_idx_k, 1,
                 kIndexerKey, 0, kIndexerKey, position, b.rope_base, s.index_neox);
    // Each layer owns ctx_len rows of kIndexerKey f16 keys; the new key is stored at row slot.
    auto* keys = static_cast<uint16_t*>(ctx->d_glm_idx_kv) +
                 size_t(layer) * size_t(b.ctx_len) * kIndexerKey;
    launch_entry(ctx, "f32_to_f16", kernel_catalog_f32_to_f16, ctx->stream,
                 keys + size_t(slot) * kIndexerKey, b.d_glm_idx_k, kIndexerKey);
    // Scores and top-k run only once slot reaches top-k; before that every cached row fits and
    // attention stays dense. For example, with a top-k of 2048, slots 0 to 2047 return 0, and slot
    // 2048 scores 2049 positions.
    if (slot >= b.glm_idx_topk) {
      const int32_t n_pos = slot + 1;
      launch_entry(ctx, "indexer_scores_dsa", kernel_catalog_indexer_scores_dsa, ctx->stream,
                   b.d_glm_idx_scores, b.d_glm_idx_q, b.d_glm_idx_w, keys, n_pos, b.ih,
                   kIndexerKey);
      if (slot > kPow2SortWidth - 1) {
        launch_entry(ctx, "indexer_topk_simple", kernel_catalog_indexer_topk_simple, ctx->stream,
                     b.d_glm_idx_topk, b.d_glm_idx_scores, n_pos, b.glm_idx_topk);
      } else {
        launch_entry(ctx, "indexer_topk_pow2", kernel_catalog_indexer_topk_pow2, ctx->stream,
                     b.d_glm_idx_topk, b.d_glm_idx_scores, n_pos, b.glm_idx_topk,
                     kPow2SortWidth);
      }
      // Records which slot the top-k buffer describes, so later layers at the same slot can reuse
      // it.
      ctx->glm_idx_last_pos = slot;
    }
  }
  // Returns a nonzero count only when d_glm_idx_topk holds a selection made at this slot; a
  // selection from an earlier slot yields dense attention.
  return slot >= b.glm_idx_topk && ctx->glm_idx_last_pos == slot ? b.glm_idx_topk : 0;
}

void attention(GpuContext* ctx, GlmDecodeBuffers& b, const GlmDeviceLayer& d,
               const LayerSettings& s, const float* cache, int32_t e, int32_t n_pos, int32_t slot,
               int32_t debug) {
  // The scale is 1/sqrt of the per-head query width; for example, a qkh of 256 gives 0.0625.
  const float scale = 1.0f / std::sqrt(static_cast<float>(b.qkh));
  // Four paths: grouped indexed (query absorb, core, value absorb), single-kernel indexed, staged
  // dense when the q8 absorbed weights exist, and fused dense. Every path writes d_glm_attn.
  if (e >= 1 && s.grouped) {
    launch_entry(ctx, "mla_absorb_batch_8", kernel_catalog_mla_absorb_batch_8, ctx->stream,
                 d.k_b_absorbed, b.d_glm_q, b.d_glm_qabs, b.nh, b.qkh, 0, b.qk_nope, b.kvl, 1);
    launch_entry(ctx, "mla_attn_absorbed_indexed_core_batch",
                 kernel_catalog_mla_attn_absorbed_indexed_core_batch, ctx->stream, b.d_glm_q,
                 b.d_glm_qabs, cache, b.d_glm_idx_topk, b.nh, b.rope_dims, b.qkh, b.qk_nope,
                 b.kvl, 1, slot, e, scale);
    launch_entry(ctx, "mla_absorb_batch_8", kernel_catalog_mla_absorb_batch_8, ctx->stream,
                 d.v_b_absorbed, b.d_glm_qabs, b.d_glm_attn, b.nh, b.kvl, 0, b.kvl, b.vh, 1);
  } else if (e >= 1) {
    launch_entry(ctx, "mla_attn_absorbed_indexed", kernel_catalog_mla_attn_absorbed_indexed,
                 ctx->stream, b.d_glm_q, d.k_b_absorbed, d.v_b_absorbed, cache,
                 b.d_glm_idx_topk, b.d_glm_attn, b.nh, b.qk_nope, b.rope_dims, b.qkh, b.kvl,
                 b.vh, n_pos, e, debug, scale);
  } else if (s.staged && d.k_b_q8 != nullptr && d.v_b_q8 != nullptr) {
    launch_entry(ctx, "mla_qabsorb_staged", kernel_catalog_mla_qabsorb_staged, ctx->stream,
                 d.k_b_q8, b.d_glm_q, b.d_glm_qabs, b.nh, b.kvl, b.qkh, b.qk_nope);
    launch_entry(ctx, "mla_scores_staged", kernel_catalog_mla_scores_staged, ctx->stream,
                 b.d_glm_qabs, b.d_glm_q, cache, b.d_glm_scores, b.nh, b.kvl, b.rope_dims, b.qkh,
                 b.qk_nope, n_pos, b.ctx_len, scale);
    launch_entry(ctx, "mla_softmax_staged", kernel_catalog_mla_softmax_staged, ctx->stream,
                 b.d_glm_scores, b.nh, n_pos, b.ctx_len);
    launch_entry(ctx, "mla_olat_staged", kernel_catalog_mla_olat_staged, ctx->stream,
                 b.d_glm_scores, cache, b.d_glm_olat, b.nh, b.kvl, b.rope_dims, n_pos,
                 b.ctx_len);
    launch_entry(ctx, "mla_vabsorb_staged", kernel_catalog_mla_vabsorb_staged, ctx->stream,
                 d.v_b_q8, b.d_glm_olat, b.d_glm_attn, b.nh, b.kvl, b.vh);
  } else {
    // The fast kernel's shared memory grows with n_pos. For example, with qk_nope 192, rope_dims
    // 64, kvl 512 and n_pos 6000, it needs 7536 floats, or 30144 bytes, which is under the limit.
    const size_t shared =
        size_t(b.qk_nope + b.rope_dims + 2 * b.kvl + n_pos + 256) * sizeof(float);
    if (shared <= kFastAttentionSharedBytes && !s.attn_old) {
      launch_entry(ctx, "mla_attn_absorbed_fast", kernel_catalog_mla_attn_absorbed_fast,
                   ctx->stream, b.d_glm_q, d.k_b_absorbed, d.v_b_absorbed, cache, b.d_glm_attn,
                   b.nh, b.qk_nope, b.rope_dims, b.qkh, b.kvl, b.vh, n_pos, scale);
    } else {
      launch_entry(ctx, "mla_attn_absorbed", kernel_catalog_mla_attn_absorbed, ctx->stream,
                   b.d_glm_q, d.k_b_absorbed, d.v_b_absorbed, cache, b.d_glm_attn, b.nh,
                   b.qk_nope, b.rope_dims, b.qkh, b.kvl, b.vh, n_pos, debug, scale);
    }
  }
}

// The fixed set of layers that the debug line prints.
bool debug_layer(int32_t layer) {
  switch (layer) {
    case 0: case 1: case 2: case 10: case 20: case 40: case 60: case 77: return true;
    default: return false;
  }
}

}  // namespace

// Returns -1 for a missing state or an out-of-range layer, 0 for a dense layer, and 1 after
// copying n_experts_total router scores into router_out.
int g52_gpu_glm_decode_layer(GlmGpuContext* ctx, int32_t layer, int32_t position,
                             float* router_out) {
  GlmDecodeBuffers* state = glm_state(ctx);
  if (state == nullptr || layer < 0 || layer >= state->n_decode_layers) return -1;
  GlmDecodeBuffers& b = *state;
  const GlmDeviceLayer& d = b.layers[size_t(layer)];
  const LayerSettings s = LayerSettings::read();
  // Past the context end, every later position writes and attends at the last row; rotary still
  // uses the real position.
  const int32_t slot = std::min(position, b.ctx_len - 1);
  const int32_t n_pos = slot + 1;
  // Each layer's latent cache holds ctx_len rows of kdim floats.
  float* cache = ctx->d_glm_kv + size_t(layer) * size_t(b.ctx_len) * size_t(b.kdim);

  shared_gpu::launch_rms_norm(ctx, ctx->stream, b.d_x, d.attn_norm, b.d_norm, b.ne, b.eps);
  // In q8 mode, d_norm is quantized once and both q_a and kv_a read it before the buffers are
  // reused for d_glm_qa. The float path runs kv_a after q_b instead.
  if (s.q8) {
    quantize(ctx, b, b.d_norm, b.ne);
    product(ctx, b, true, d.q_a, b.d_norm, b.d_glm_qa, b.glm_q_lora, b.ne);
    product(ctx, b, true, d.kv_a, b.d_norm, b.d_glm_kvc, b.kdim, b.ne);
  } else {
    product(ctx, b, false, d.q_a, b.d_norm, b.d_glm_qa, b.glm_q_lora, b.ne);
  }
  shared_gpu::launch_rms_norm(ctx, ctx->stream, b.d_glm_qa, d.q_a_norm, b.d_glm_qa, b.glm_q_lora,
                              b.eps);
  if (s.q8) {
    quantize(ctx, b, b.d_glm_qa, b.glm_q_lora);
    product(ctx, b, true, d.q_b, b.d_glm_qa, b.d_glm_q, b.nh * b.qkh, b.glm_q_lora);
  } else {
    product(ctx, b, false, d.q_b, b.d_glm_qa, b.d_glm_q, b.nh * b.qkh, b.glm_q_lora);
    product(ctx, b, false, d.kv_a, b.d_norm, b.d_glm_kvc, b.kdim, b.ne);
  }
  // Normalizes only the first kvl latent entries; the remaining rope part of the row is rotated
  // next.
  shared_gpu::launch_rms_norm(ctx, ctx->stream, b.d_glm_kvc, d.kv_a_norm, b.d_glm_kvc, b.kvl,
                              b.eps);
  // Rotates the last rope_dims of each head after qk_nope; the neox setting is passed to the
  // kernel.
  launch_entry(ctx, "rope_neox", kernel_catalog_rope_neox, ctx->stream, b.d_glm_q, b.nh, b.qkh,
               b.qk_nope, b.rope_dims, position, b.rope_base, s.neox);
  launch_entry(ctx, "rope_neox", kernel_catalog_rope_neox, ctx->stream, b.d_glm_kvc, 1, b.kdim,
               b.kvl, b.rope_dims, position, b.rope_base, s.neox);
  // Stores the rotated latent row at slot, queued on the stream ahead of the attention that reads
  // it.
  hipMemcpyAsync(cache + size_t(slot) * size_t(b.kdim), b.d_glm_kvc,
                 size_t(b.kdim) * sizeof(float), hipMemcpyDeviceToDevice, ctx->stream);

  const int32_t e = run_indexer(ctx, b, d, s, layer, position, slot);
  const int32_t debug = s.dbg && layer == 0 ? 1 : 0;
  attention(ctx, b, d, s, cache, e, n_pos, slot, debug);

  // The q8 output projection is used only when the output weight's type id is 8; other types take
  // the float path even in q8 mode.
  if (s.q8 && d.output.type == 8) {
    quantize(ctx, b, b.d_glm_attn, b.nh * b.vh);
    product(ctx, b, true, d.output, b.d_glm_attn, b.d_glm_o, b.ne, b.nh * b.vh);
  } else {
    product(ctx, b, false, d.output, b.d_glm_attn, b.d_glm_o, b.ne, b.nh * b.vh);
  }
  // Synchronizes before the blocking norm reads; cache[0] and cache[cpos] are the first row and
  // the newest row.
  if (s.dbg && debug_layer(layer)) {
    hipStreamSynchronize(ctx->stream);
    std::fprintf(stderr,
                 "GLM L%d pos%d |x|=%.3f |attn_in_norm|=%.3f |q|=%.3f |kvc|=%.3f |attn|=%.3f "
                 "|o_proj|=%.3f | cache[0]=%.3f cache[cpos]=%.3f n_pos=%d\n",
                 layer, position, norm_of(b.d_x, size_t(b.ne)), norm_of(b.d_norm, size_t(b.ne)),
                 norm_of(b.d_glm_q, size_t(b.nh * b.qkh)), norm_of(b.d_glm_kvc, size_t(b.kdim)),
                 norm_of(b.d_glm_attn, size_t(b.nh * b.vh)), norm_of(b.d_glm_o, size_t(b.ne)),
                 norm_of(cache, size_t(b.kdim)),
                 norm_of(cache + size_t(slot) * size_t(b.kdim), size_t(b.kdim)), n_pos);
  }
  // Adds the attention output into d_x, then writes the FFN norm into the shared FFN input that
  // the dense MLP or MoE reads.
  launch_entry(ctx, "vec_add", kernel_catalog_vec_add, ctx->stream, b.d_x, b.d_x, b.d_glm_o, b.ne);
  shared_gpu::launch_rms_norm(ctx, ctx->stream, b.d_x, d.ffn_norm, ctx->d_glm_ffn_in, b.ne, b.eps);
  // Dense layers return 0 without writing router_out.
  if (d.dense) return 0;

  // The router always uses the float path with type id 1, even in q8 mode.
  shared_gpu::matvec_dispatch(ctx, ctx->stream, d.router.data, 1, ctx->d_glm_ffn_in,
                              b.d_glm_router, ctx->n_experts_total, b.ne);
  launch_entry(ctx, "sigmoid", kernel_catalog_sigmoid, ctx->stream, b.d_glm_router,
               ctx->n_experts_total);
  hipMemcpyAsync(b.h_glm_router, b.d_glm_router, size_t(ctx->n_experts_total) * sizeof(float),
                 hipMemcpyDeviceToHost, ctx->stream);
  // The router scores must be on the host before routing, so the stream is synchronized here, and
  // a failed sync returns -1.
  if (hipStreamSynchronize(ctx->stream) != hipSuccess) return -1;
  std::copy(b.h_glm_router, b.h_glm_router + ctx->n_experts_total, router_out);
  return 1;
}

}  // namespace parvelin::glm52
