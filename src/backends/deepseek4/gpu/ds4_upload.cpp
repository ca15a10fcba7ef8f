// Upload of a loaded DeepSeek-4 model to the device: every layer's dense weights, the output
// head with its hyper-connection weights, the decode work buffers, the latent KV cache, the
// compressed-attention and indexer caches and the pinned host buffers; then the expert cache.
#include "backends/deepseek4/gpu/ds4_upload.h"

#include <algorithm>
#include <cstdio>
#include <memory>

#include "backends/deepseek4/gpu/ds4_device_state.h"
#include "backends/deepseek4/gpu/ds4_experts.h"
#include "backends/deepseek4/gpu/ds4_prefill_internal.h"
#include "backends/deepseek4/gpu/ds4_staged_experts.h"
#include "backends/deepseek4/layer_tensors.h"
#include "backends/deepseek4/settings_keys.h"
#include "backends/shared_gpu/context.h"
#include "backends/shared_gpu/expert_bridge.h"
#include "backends/shared_gpu/launch.h"
#include "settings/setting_keys.h"

namespace parvelin::deepseek4 {
namespace {

using shared_gpu::Family;
using shared_gpu::GpuContext;

constexpr int32_t kQ8_0 = 8;
constexpr int32_t kMxfp4 = 39;
constexpr int32_t kIndexStateStride = 2048;
constexpr uint32_t kDefaultContextCap = 65536;

// Reports a failed HIP call of a global buffer and records it as the context's first error.
bool hip_ok(GpuContext* ctx, hipError_t e, const char* call, int line) {
  return shared_gpu::hip_call_ok(ctx, e, call, __FILE__, line);
}

bool on_unless_zero(const char* name) { return !shared_gpu::setting_off(Family::Ds4, name); }

// A context whose decode attention would ask more shared memory than the device grants a block is
// refused here, rather than failing the conversation at the first position that needs it.
bool decode_attention_fits(GpuContext* ctx, const Ds4DecodeState& s) {
  int granted = 0;
  if (!hip_ok(
          ctx,
          hipDeviceGetAttribute(&granted, hipDeviceAttributeMaxSharedMemoryPerBlock, ctx->device),
          "hipDeviceGetAttribute(MaxSharedMemoryPerBlock)", __LINE__)) {
    return false;
  }
  for (size_t i = 0; i < s.layers.size(); ++i) {
    const int64_t bytes = ds4_decode_shared_bytes(ctx, s, s.layers[i]);
    if (bytes > granted) {
      std::fprintf(stderr,
                   "GPU: DS4 context of %d positions needs %lld bytes of shared memory for the "
                   "decode attention of layer %zu; the device grants %d per block; configure a "
                   "smaller context size (%s)\n",
                   s.ctx_len, static_cast<long long>(bytes), i, granted,
                   parvelin::settings::kCtxSizeKey);
      return false;
    }
  }
  return true;
}

class Uploader {
 public:
  explicit Uploader(GpuContext* ctx) : ctx_(ctx) {}

  // A global buffer listed for release; the call text names it in a failure.
  template <class T>
  bool alloc(T*& out, size_t bytes, const char* call, int line) {
    void* p = nullptr;
    if (!hip_ok(ctx_, hipMalloc(&p, bytes), call, line)) return false;
    ctx_->upload_device_buffers.push_back(p);
    out = static_cast<T*>(p);
    return true;
  }
  template <class T>
  bool alloc_zero(T*& out, size_t bytes, const char* call, int line) {
    return alloc(out, bytes, call, line) && hip_ok(ctx_, hipMemset(out, 0, bytes), call, line);
  }
  // A buffer the context owns itself (released by the family state).
  template <class T>
  bool own(T*& field, size_t bytes, bool zero, const char* call, int line) {
    void* p = nullptr;
    if (!hip_ok(ctx_, hipMalloc(&p, bytes), call, line)) return false;
    field = static_cast<T*>(p);
    return !zero || hip_ok(ctx_, hipMemset(p, 0, bytes), call, line);
  }
  template <class T>
  bool pinned(T*& out, size_t bytes, const char* call, int line) {
    void* p = nullptr;
    if (!hip_ok(ctx_, hipHostMalloc(&p, bytes, hipHostMallocDefault), call, line)) return false;
    ctx_->upload_pinned_buffers.push_back(p);
    out = static_cast<T*>(p);
    return true;
  }

  // A device copy of exactly `bytes` host bytes; null (with the per-layer line) on failure.
  void* copy(const void* host, uint64_t bytes, uint64_t available, int line) {
    if (host == nullptr || bytes == 0 || available < bytes) return nullptr;
    void* p = nullptr;
    if (hipMalloc(&p, bytes) != hipSuccess) {
      std::fprintf(stderr, "GPU: DS4 hipMalloc failed %s:%d\n", __FILE__, line);
      return nullptr;
    }
    ctx_->upload_device_buffers.push_back(p);
    if (hipMemcpy(p, host, bytes, hipMemcpyHostToDevice) != hipSuccess) {
      std::fprintf(stderr, "GPU: DS4 hipMemcpy failed %s:%d\n", __FILE__, line);
      return nullptr;
    }
    return p;
  }
  float* f32(const F32Tensor& t, uint64_t count, int line) {
    return static_cast<float*>(copy(t.data(), count * sizeof(float), t.size() * sizeof(float), line));
  }
  DeviceWeight raw(const RawTensor& t, uint64_t rows, uint64_t cols, int line) {
    if (!t.present()) return {};
    return {copy(t.data(), rows * ds4_row_bytes(t.type, cols), t.size(), line), t.type};
  }
  // The attention projections are Q8_0 on the device whatever the record says (the load has
  // refused any other type).
  DeviceWeight q8(const RawTensor& t, uint64_t rows, uint64_t cols, int line) {
    if (!t.present()) return {};
    return {copy(t.data(), rows * ds4_row_bytes(kQ8_0, cols), t.size(), line), kQ8_0};
  }
  // The half-precision copy of a Q8_0 matrix that the prefill's GEMMs multiply; none when the
  // copies are off or the shape has no copy.
  void add_f16(DeviceWeight& w, uint64_t rows, uint64_t cols, bool wanted) {
    if (!wanted || !w || w.type != kQ8_0) return;
    w.f16 = shared_gpu::dequant_q8_0_to_new_f16(ctx_, ctx_->stream, w.data, int32_t(rows),
                                                int32_t(cols));
    if (w.f16 != nullptr) ctx_->upload_device_buffers.push_back(w.f16);
  }

 private:
  GpuContext* ctx_;
};

#define DS4_CALL(call) #call, __LINE__

// Which Q8_0 matrices get a half-precision copy for the prefill.
struct F16Copies {
  bool attention = false, out_a = false, shared = false;
};

bool upload_layer(Uploader& up, const Ds4NativeModel& m, const Ds4DecodeState& s,
                  const Ds4Layer& l, Ds4DeviceLayer& d, bool compressed, bool indexer_upload,
                  const F16Copies& f16) {
  const uint64_t ne = uint64_t(s.n_embd), hd = uint64_t(s.head_dim);
  const uint64_t mix = uint64_t(s.hc_mix_dim), hc_dim = uint64_t(s.hc_dim);
  const uint64_t nl = uint64_t(s.n_lora_q), groups = uint64_t(s.n_out_group);
  const uint64_t low = groups * uint64_t(s.n_lora_o);
  const uint64_t group_width = uint64_t(s.n_heads / s.n_out_group) * hd;
  const uint64_t ns = uint64_t(s.n_shared);
  d.hc_attn_fn = up.f32(l.hc_attn_fn, mix * hc_dim, __LINE__);
  d.hc_attn_scale = up.f32(l.hc_attn_scale, 3, __LINE__);
  d.hc_attn_base = up.f32(l.hc_attn_base, mix, __LINE__);
  d.hc_ffn_fn = up.f32(l.hc_ffn_fn, mix * hc_dim, __LINE__);
  d.hc_ffn_scale = up.f32(l.hc_ffn_scale, 3, __LINE__);
  d.hc_ffn_base = up.f32(l.hc_ffn_base, mix, __LINE__);
  d.q_a = up.q8(l.attn_q_a, nl, ne, __LINE__);
  up.add_f16(d.q_a, nl, ne, f16.attention);
  d.q_a_norm = up.f32(l.attn_q_a_norm, nl, __LINE__);
  d.q_b = up.q8(l.attn_q_b, uint64_t(s.n_heads) * hd, nl, __LINE__);
  up.add_f16(d.q_b, uint64_t(s.n_heads) * hd, nl, f16.attention);
  d.kv = up.q8(l.attn_kv, hd, ne, __LINE__);
  up.add_f16(d.kv, hd, ne, f16.attention);
  d.kv_a_norm = up.f32(l.attn_kv_a_norm, hd, __LINE__);
  d.sinks = up.f32(l.attn_sinks, uint64_t(s.n_heads), __LINE__);
  d.ratio = l.compress_ratio;
  if (!d.hc_attn_fn || !d.hc_attn_scale || !d.hc_attn_base || !d.hc_ffn_fn || !d.hc_ffn_scale ||
      !d.hc_ffn_base || !d.q_a || !d.q_a_norm || !d.q_b || !d.kv || !d.kv_a_norm || !d.sinks) {
    return false;
  }
  if (compressed && (d.ratio == kRatio4 || d.ratio == kRatio128)) {
    const uint64_t c = d.ratio == kRatio4 ? 2 * hd : hd;
    d.comp_ape = up.f32(l.attn_compressor_ape, uint64_t(d.ratio) * c, __LINE__);
    d.comp_norm = up.f32(l.attn_compressor_norm, hd, __LINE__);
    d.comp_gate = up.raw(l.attn_compressor_gate, c, ne, __LINE__);
    d.comp_kv = up.raw(l.attn_compressor_kv, c, ne, __LINE__);
    if (!d.compressor()) return false;
    if (d.ratio == kRatio4 && indexer_upload) {
      const uint64_t iw = 2 * kIndexerHeadDim;
      d.index_ape = up.f32(l.indexer_compressor_ape, 4 * iw, __LINE__);
      d.index_norm = up.f32(l.indexer_compressor_norm, kIndexerHeadDim, __LINE__);
      d.index_gate = up.raw(l.indexer_compressor_gate, iw, ne, __LINE__);
      d.index_kv = up.raw(l.indexer_compressor_kv, iw, ne, __LINE__);
      d.index_proj = up.raw(l.indexer_proj, kIndexerHeads, ne, __LINE__);
      d.index_q_b = up.raw(l.indexer_attn_q_b, uint64_t{kIndexerHeads} * kIndexerHeadDim, nl,
                           __LINE__);
      if (!d.indexer()) return false;
    }
  }
  d.out_a = up.q8(l.attn_output_a, low, group_width, __LINE__);
  up.add_f16(d.out_a, low, group_width, f16.out_a);
  d.out_b = up.q8(l.attn_output_b, ne, low, __LINE__);
  up.add_f16(d.out_b, ne, low, f16.attention);
  d.router = up.f32(l.ffn_gate_inp, uint64_t(s.n_experts) * ne, __LINE__);
  if (!l.exp_probs_b.empty()) {
    d.probs_bias = up.f32(l.exp_probs_b, uint64_t(s.n_experts), __LINE__);
    if (!d.probs_bias) return false;
  }
  d.attn_norm = up.f32(l.attn_norm, ne, __LINE__);
  d.ffn_norm = up.f32(l.ffn_norm, ne, __LINE__);
  d.shared_gate = up.raw(l.ffn_gate_shexp, ns, ne, __LINE__);
  d.shared_up = up.raw(l.ffn_up_shexp, ns, ne, __LINE__);
  d.shared_down = up.raw(l.ffn_down_shexp, ne, ns, __LINE__);
  up.add_f16(d.shared_gate, ns, ne, f16.shared);
  up.add_f16(d.shared_up, ns, ne, f16.shared);
  up.add_f16(d.shared_down, ne, ns, f16.shared);
  (void)m;
  return d.out_a && d.out_b && d.router && d.attn_norm && d.ffn_norm && d.shared_gate &&
         d.shared_up && d.shared_down;
}

}  // namespace

Ds4DecodeState* ds4_state(Ds4GpuContext* ctx) {
  return ctx != nullptr ? static_cast<Ds4DecodeState*>(ctx->ds4_decode.get()) : nullptr;
}

}  // namespace parvelin::deepseek4

using namespace parvelin::deepseek4;
namespace shared_gpu = parvelin::shared_gpu;

bool ds4_gpu_ready(const Ds4GpuContext* ctx) { return ctx != nullptr && ctx->ds4_ready; }

int ds4_gpu_upload(Ds4GpuContext* ctx, const Ds4NativeModel* model) {
  if (ctx == nullptr || model == nullptr) return -1;
  const Ds4NativeModel& m = *model;
  ctx->ds4_started = true;
  auto owned = std::make_shared<Ds4DecodeState>();
  ctx->ds4_decode = owned;
  Ds4DecodeState& s = *owned;
  Uploader up(ctx);

  ctx->n_embd = int32_t(m.n_embd);
  ctx->n_experts_total = int32_t(m.expert_count);
  ctx->n_experts_used = int32_t(m.expert_used_count);
  ctx->n_ff_expert = int32_t(m.n_ff_expert);
  const size_t ne = m.n_embd, nu = m.expert_used_count, ei = m.n_ff_expert;
  for (void** buffer : {reinterpret_cast<void**>(&ctx->d_gate), reinterpret_cast<void**>(&ctx->d_up),
                        reinterpret_cast<void**>(&ctx->d_down),
                        reinterpret_cast<void**>(&ctx->d_ffn_out)}) {
    if (*buffer != nullptr) hipFree(*buffer);
    *buffer = nullptr;
  }
  if (!up.own(ctx->d_gate, nu * ei * sizeof(float), false, DS4_CALL(hipMalloc(&ctx->d_gate, nu * ei * sizeof(float)))) ||
      !up.own(ctx->d_up, nu * ei * sizeof(float), false, DS4_CALL(hipMalloc(&ctx->d_up, nu * ei * sizeof(float)))) ||
      !up.own(ctx->d_down, nu * ne * sizeof(float), false, DS4_CALL(hipMalloc(&ctx->d_down, nu * ne * sizeof(float)))) ||
      !up.own(ctx->d_ffn_out, ne * sizeof(float), false, DS4_CALL(hipMalloc(&ctx->d_ffn_out, ne * sizeof(float))))) {
    return -1;
  }
  s.vocab_size = int32_t(m.vocab_size);
  uint32_t ctx_len = m.ctx_len;
  if (shared_gpu::setting_int(Family::Ds4, parvelin::settings::kCtxSizeKey, 0) <= 0) {
    ctx_len = std::min(ctx_len, kDefaultContextCap);
  }
  s.ctx_len = int32_t(ctx_len);
  s.n_embd = int32_t(m.n_embd);
  s.n_heads = int32_t(m.head_count);
  s.head_dim = int32_t(m.head_dim);
  s.n_rot = int32_t(m.n_rot);
  s.rope_base = m.rope_freq_base;
  s.eps = m.rms_epsilon;
  s.n_layers = int32_t(m.block_count);
  s.n_experts = int32_t(m.expert_count);
  s.n_shared = int32_t(m.n_shared);
  ctx->n_layers = s.n_layers;
  if (m.kind != 1) {
    std::fprintf(stderr, "GPU: unsupported architecture (DS4 Flash only)\n");
    return -1;
  }
  s.expert_gate_type = int32_t(m.expert_gate_type);
  ctx->swiglu_clamp = m.swiglu_clamp;
  ctx->swiglu_clamped = &launch_ds4_swiglu_clamped;
  if (int32_t(m.expert_gate_type) == kMxfp4) {
    const size_t input_values = ne, mid_values = nu * ei;
    if (!up.own(ctx->d_mxfp4_input_q8, input_values, false, DS4_CALL(hipMalloc(&ctx->d_mxfp4_input_q8, input_values))) ||
        !up.own(ctx->d_mxfp4_input_scales, input_values / 32 * sizeof(float), false, DS4_CALL(hipMalloc(&ctx->d_mxfp4_input_scales, input_values / 32 * sizeof(float)))) ||
        !up.own(ctx->d_mxfp4_mid_q8, mid_values, false, DS4_CALL(hipMalloc(&ctx->d_mxfp4_mid_q8, mid_values))) ||
        !up.own(ctx->d_mxfp4_mid_scales, mid_values / 32 * sizeof(float), false, DS4_CALL(hipMalloc(&ctx->d_mxfp4_mid_scales, mid_values / 32 * sizeof(float))))) {
      return -1;
    }
    ctx->mxfp4_experts = &ds4_mxfp4_staged_experts;
  }
  s.hc_mult = int32_t(m.hc_mult);
  s.hc_mix_dim = s.hc_mult * (s.hc_mult + 2);
  s.hc_dim = s.hc_mult * s.n_embd;
  s.n_lora_q = int32_t(m.n_lora_q);
  s.n_lora_o = int32_t(m.n_lora_o);
  s.n_out_group = int32_t(m.n_out_group);
  s.sliding_window = int32_t(m.sliding_window);
  s.compress_rope_base = m.compress_rope_freq_base;
  s.rope_scaling = m.rope_scaling_factor;
  s.layers.assign(size_t(s.n_layers), Ds4DeviceLayer{});

  const bool compressed = on_unless_zero(kDs4CompAttn);
  const bool indexer = on_unless_zero(kDs4Indexer);
  const bool indexer_upload = indexer && on_unless_zero(kDs4IndexerUpload);
  F16Copies f16;
  f16.attention = ctx->blas_ready && on_unless_zero(kDs4PrefillF16Gemm);
  f16.out_a = f16.attention && on_unless_zero(kDs4PrefillF16OutA);
  f16.shared = f16.attention && on_unless_zero(kDs4PrefillF16Shared);
  for (size_t i = 0; i < s.layers.size(); ++i) {
    if (!upload_layer(up, m, s, m.layers[i], s.layers[i], compressed, indexer_upload, f16)) {
      return -1;
    }
  }

  const size_t hc_dim = size_t(s.hc_dim), mix = size_t(s.hc_mix_dim), hd = size_t(s.head_dim);
  const size_t nh = size_t(s.n_heads), n_layers = size_t(s.n_layers);
  s.output_hc_fn = up.f32(m.output_hc_fn, uint64_t(s.hc_mult) * hc_dim, __LINE__);
  s.output_hc_scale = up.f32(m.output_hc_scale, 1, __LINE__);
  s.output_hc_base = up.f32(m.output_hc_base, uint64_t(s.hc_mult), __LINE__);
  if (!s.output_hc_fn || !s.output_hc_scale || !s.output_hc_base) return -1;
  s.host_output_hc_fn = m.output_hc_fn.data();
  s.host_output_hc_scale = m.output_hc_scale[0];
  s.host_output_hc_base = m.output_hc_base.data();
  const size_t sz = ne * sizeof(float);
  if (!up.alloc(s.output_norm, sz, DS4_CALL(hipMalloc(&ctx->d_output_norm, sz))) ||
      !hip_ok(ctx, hipMemcpy(s.output_norm, m.output_norm.data(), std::min(sz, m.output_norm.size() * sizeof(float)), hipMemcpyHostToDevice),
              DS4_CALL(hipMemcpy(ctx->d_output_norm, m->output_norm, sz, hipMemcpyHostToDevice)))) {
    return -1;
  }
  const size_t actual_bytes = m.output.size() != 0 ? m.output.size() : 34 * (ne / 32) * size_t(s.vocab_size);
  s.output.type = m.output.type;
  if (!up.alloc(s.output.data, actual_bytes, DS4_CALL(hipMalloc(&ctx->d_output, actual_bytes))) ||
      !hip_ok(ctx, hipMemcpy(s.output.data, m.output.data(), actual_bytes, hipMemcpyHostToDevice),
              DS4_CALL(hipMemcpy(ctx->d_output, m->output, actual_bytes, hipMemcpyHostToDevice)))) {
    return -1;
  }
  const size_t nl = size_t(s.n_lora_q), low = size_t(s.n_out_group) * size_t(s.n_lora_o);
  // The shared expert's intermediate and the output latent are quantised through it too.
  size_t max_input = std::max({ne, nl, nh * hd, low, size_t(s.n_shared)});
  max_input = (max_input + 31) / 32 * 32;
  const size_t ns = size_t(s.n_shared), n_experts = size_t(s.n_experts);
  const size_t vocab = size_t(s.vocab_size);
  if (!up.alloc(s.d_norm, ne * sizeof(float), DS4_CALL(hipMalloc(&ctx->d_norm, n_embd * sizeof(float)))) ||
      !up.alloc(s.d_hc, hc_dim * sizeof(float), DS4_CALL(hipMalloc(&ctx->d_ds4_hc, hc_dim * sizeof(float)))) ||
      !up.alloc(s.d_hc_next, hc_dim * sizeof(float), DS4_CALL(hipMalloc(&ctx->d_ds4_hc_nx, hc_dim * sizeof(float)))) ||
      !up.alloc(s.d_scratch, hc_dim * sizeof(float), DS4_CALL(hipMalloc(&ctx->d_ds4_scratch, hc_dim * sizeof(float)))) ||
      !up.own(ctx->d_ds4_h, ne * sizeof(float), false, DS4_CALL(hipMalloc(&ctx->d_ds4_h, n_embd * sizeof(float)))) ||
      !up.alloc(s.d_mix, mix * sizeof(float), DS4_CALL(hipMalloc(&ctx->d_ds4_mix, hc_mix_dim * sizeof(float)))) ||
      !up.alloc(s.d_split, mix * sizeof(float), DS4_CALL(hipMalloc(&ctx->d_ds4_split, hc_mix_dim * sizeof(float)))) ||
      !up.alloc(s.d_qr, nl * sizeof(float), DS4_CALL(hipMalloc(&ctx->d_ds4_qr, n_lora_q * sizeof(float)))) ||
      !up.alloc(s.d_q, nh * hd * sizeof(float), DS4_CALL(hipMalloc(&ctx->d_ds4_q, n_heads * head_dim * sizeof(float)))) ||
      !up.alloc(s.d_kv, hd * sizeof(float), DS4_CALL(hipMalloc(&ctx->d_ds4_kv_vec, head_dim * sizeof(float)))) ||
      !up.alloc(s.d_heads, nh * hd * sizeof(float), DS4_CALL(hipMalloc(&ctx->d_ds4_heads, n_heads * head_dim * sizeof(float)))) ||
      !up.alloc(s.d_low, low * sizeof(float), DS4_CALL(hipMalloc(&ctx->d_ds4_low, n_out_group * n_lora_o * sizeof(float)))) ||
      !up.alloc(s.d_attn_out, ne * sizeof(float), DS4_CALL(hipMalloc(&ctx->d_ds4_attn_out, n_embd * sizeof(float)))) ||
      !up.alloc(s.d_router, n_experts * sizeof(float), DS4_CALL(hipMalloc(&ctx->d_ds4_router_out,n_experts * sizeof(float)))) ||
      !up.alloc(s.d_logits, vocab * sizeof(float), DS4_CALL(hipMalloc(&ctx->d_logits, hp->vocab_size * sizeof(float)))) ||
      !hip_ok(ctx, ctx->ds4_layer_event != nullptr ? hipSuccess : hipEventCreate(&ctx->ds4_layer_event), DS4_CALL(hipEventCreate(&ctx->ds4_layer_event))) ||
      !up.alloc(s.d_shared_gate, ns * sizeof(float), DS4_CALL(hipMalloc(&ctx->d_shared_gate_buf, n_shared * sizeof(float)))) ||
      !up.alloc(s.d_shared_up, ns * sizeof(float), DS4_CALL(hipMalloc(&ctx->d_shared_up_buf, n_shared * sizeof(float)))) ||
      !up.alloc(s.d_shared_down, ne * sizeof(float), DS4_CALL(hipMalloc(&ctx->d_shared_down_buf, n_embd * sizeof(float)))) ||
      !up.alloc(s.d_input_q8, max_input, DS4_CALL(hipMalloc(&ctx->d_input_q8, max_input * sizeof(int8_t)))) ||
      !up.alloc(s.d_input_q8_scales, max_input / 32 * sizeof(float), DS4_CALL(hipMalloc(&ctx->d_input_q8_scales, (max_input / 32) * sizeof(float))))) {
    return -1;
  }
  const size_t kv_size = 4 * n_layers * size_t(s.ctx_len) * hd;
  if (!up.own(ctx->d_ds4_mla_kv, kv_size, true, DS4_CALL(hipMalloc(&ctx->d_ds4_mla_kv, kv_size)))) return -1;
  ctx->d_ds4_mla_kv_bytes = kv_size;
  if (compressed) {
    s.comp_cap = (s.ctx_len + 3) / 4 + 4;
    s.comp_state_stride = 128 * s.head_dim;
    const size_t comp_kv = n_layers * size_t(s.comp_cap) * hd * sizeof(float);
    const size_t state = n_layers * size_t(s.comp_state_stride) * sizeof(float);
    // The indexer compressor's 256-value rows pass through the same two vectors, so they hold
    // at least that many whatever the head width.
    const size_t current = std::max(2 * hd, size_t{2 * kIndexerHeadDim});
    if (!up.own(ctx->d_ds4_comp_kv, comp_kv, true, DS4_CALL(hipMalloc(&ctx->d_ds4_comp_kv, (size_t)n_layers * ctx->ds4_comp_cap * head_dim * sizeof(float)))) ||
        !up.own(ctx->d_ds4_comp_state_kv, state, true, DS4_CALL(hipMalloc(&ctx->d_ds4_comp_state_kv, (size_t)n_layers * ctx->ds4_comp_state_stride * sizeof(float)))) ||
        !up.own(ctx->d_ds4_comp_state_score, state, false, DS4_CALL(hipMalloc(&ctx->d_ds4_comp_state_score, (size_t)n_layers * ctx->ds4_comp_state_stride * sizeof(float)))) ||
        !up.alloc(s.d_comp_kv_cur, current * sizeof(float), DS4_CALL(hipMalloc(&ctx->d_ds4_comp_kv_cur, 2 * head_dim * sizeof(float)))) ||
        !up.alloc(s.d_comp_sc_cur, current * sizeof(float), DS4_CALL(hipMalloc(&ctx->d_ds4_comp_sc_cur, 2 * head_dim * sizeof(float))))) {
      return -1;
    }
    ctx->d_ds4_comp_kv_bytes = comp_kv;
    ctx->d_ds4_comp_state_kv_bytes = ctx->d_ds4_comp_state_score_bytes = state;
    ctx->ds4_comp_counts.assign(n_layers, 0);
    if (indexer) {
      s.index_state_stride = kIndexStateStride;
      const size_t index_kv = n_layers * size_t(s.comp_cap) * kIndexerHeadDim * sizeof(float);
      const size_t index_state = n_layers * size_t(kIndexStateStride) * sizeof(float);
      if (!up.own(ctx->d_ds4_index_kv, index_kv, true, DS4_CALL(hipMalloc(&ctx->d_ds4_index_kv, (size_t)n_layers * ctx->ds4_comp_cap * 128 * sizeof(float)))) ||
          !up.own(ctx->d_ds4_index_state_kv, index_state, true, DS4_CALL(hipMalloc(&ctx->d_ds4_index_state_kv, (size_t)n_layers * ctx->ds4_index_state_stride * sizeof(float)))) ||
          !up.own(ctx->d_ds4_index_state_score, index_state, false, DS4_CALL(hipMalloc(&ctx->d_ds4_index_state_score, (size_t)n_layers * ctx->ds4_index_state_stride * sizeof(float)))) ||
          !up.alloc(s.d_index_q, size_t{kIndexerHeads} * kIndexerHeadDim * sizeof(float), DS4_CALL(hipMalloc(&ctx->d_ds4_index_q, 64 * 128 * sizeof(float)))) ||
          !up.alloc(s.d_index_weights, kIndexerHeads * sizeof(float), DS4_CALL(hipMalloc(&ctx->d_ds4_index_weights, 64 * sizeof(float)))) ||
          !up.alloc(s.d_index_scores, size_t(s.comp_cap) * sizeof(float), DS4_CALL(hipMalloc(&ctx->d_ds4_index_scores, (size_t)ctx->ds4_comp_cap * sizeof(float)))) ||
          !up.alloc(s.d_index_topk, kIndexerTopK * sizeof(int32_t), DS4_CALL(hipMalloc(&ctx->d_ds4_index_topk, 512 * sizeof(int))))) {
        return -1;
      }
      ctx->d_ds4_index_kv_bytes = index_kv;
      ctx->d_ds4_index_state_kv_bytes = ctx->d_ds4_index_state_score_bytes = index_state;
      ctx->ds4_index_counts.assign(n_layers, 0);
    }
  }
  if (!decode_attention_fits(ctx, s)) return -1;
  if (!up.pinned(s.h_router, n_experts * sizeof(float), DS4_CALL(hipHostMalloc(&ctx->h_ds4_router, n_experts * sizeof(float)))) ||
      !up.pinned(s.h_logits, vocab * sizeof(float), DS4_CALL(hipHostMalloc(&ctx->h_logits, hp->vocab_size * sizeof(float))))) {
    return -1;
  }
  const size_t staging_size = nu * size_t(m.expert_stride);
  if (!up.own(ctx->d_expert_staging, staging_size, false, DS4_CALL(hipMalloc(&ctx->d_expert_staging, staging_size)))) {
    return -1;
  }
  s.host_scratch.assign(20480, 0.0f);
  if (parvelin::shared_gpu::init_expert_cache(ctx) != 0) {
    std::fprintf(stderr, "GPU: DS4 expert cache initialisation failed\n");
    return -1;
  }
  ctx->uploaded = true;
  ctx->ds4_ready = true;
  return 0;
}
