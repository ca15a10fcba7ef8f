// Upload of a loaded GLM-5.2 model to the device: dense weights per decode layer (as stored, or
// widened to F32), the absorbed attention matrices, work vectors, the latent KV cache, the
// indexer key cache and the output head; then the expert cache and the prefill workspace.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "backends/glm52/gpu/glm_device_state.h"
#include "backends/glm52/gpu/glm_gpu.h"
#include "backends/glm52/settings_keys.h"
#include "backends/shared_gpu/context.h"
#include "backends/shared_gpu/expert_bridge.h"
#include "backends/shared_gpu/launch.h"
#include "gpu/float16_bits.h"
#include "storage/decode.h"
#include "storage/ggml_type.h"

namespace parvelin::glm52 {
namespace {

using shared_gpu::Family;
using shared_gpu::GpuContext;

// The hipBLASLt workspace is 64 MiB (64 << 20 bytes), set aside only when the prefill's hipBLASLt
// path is left on.
constexpr uint64_t kLtWorkspaceBytes = 64ull << 20;

// Reports a failed HIP call of the upload and records it as the context's first error.
bool hip_ok(GpuContext* ctx, hipError_t e, const char* call, int line) {
  // The location reported is this file and the caller's line.
  return shared_gpu::hip_call_ok(ctx, e, call, __FILE__, line);
}
// Stringises the call expression so the report names the exact HIP call that failed.
#define GLM_HIP(ctx, call) hip_ok(ctx, (call), #call, __LINE__)

// Stored bytes of one row of c values; 4 bytes per value for types outside the table.
uint64_t row_bytes(int32_t type, uint64_t c) {
  // Each case is bytes per block over values per block. For example, type 8 with c = 64 gives 2
  // blocks of 34 bytes, 68 bytes; type 12 with c = 512 gives 2 blocks of 144, 288 bytes. The
  // division truncates, so c is assumed to be a whole number of blocks.
  switch (type) {
    case 1:
    case 30: return 2 * c;
    case 8: return c / 32 * 34;
    case 12: return c / 256 * 144;
    case 13: return c / 256 * 176;
    case 14: return c / 256 * 210;
    default: return 4 * c;
  }
}

// The types the host decoder is asked to widen; any other type makes dequantize_host_to_f32 return
// empty, which the callers read as failure.
bool widenable(int32_t type) {
  return type == 0 || type == 1 || type == 6 || type == 8 || type == 12 || type == 13 ||
         type == 14 || type == 30;
}

// The tensor as f32 values, for the types the upload widens; empty otherwise.
std::vector<float> dequantize_host_to_f32(const RawTensor& t, uint64_t count) {
  // An absent tensor, an unwidenable type and a failed decode all give an empty vector.
  if (!t.present() || !widenable(t.type)) return {};
  auto decoded = decode_to_f32_vec(static_cast<GgmlType>(t.type), t.bytes, count);
  return decoded ? std::move(*decoded) : std::vector<float>{};
}

// Allocates and copies device memory for the upload, registering each successful allocation in the
// context's upload lists so the context frees it later.
class Uploader {
 public:
  Uploader(GpuContext* ctx) : ctx_(ctx) {}

  // Reports a failure through hip_ok; on success it writes the pointer and records it in
  // upload_device_buffers.
  template <class T>
  bool alloc(T*& out, size_t bytes, const char* call) {
    void* p = nullptr;
    if (!hip_ok(ctx_, hipMalloc(&p, bytes), call, __LINE__)) return false;
    ctx_->upload_device_buffers.push_back(p);
    out = static_cast<T*>(p);
    return true;
  }
  // Pinned host memory goes into upload_pinned_buffers, kept apart from device buffers.
  template <class T>
  bool alloc_pinned(T*& out, size_t bytes, const char* call) {
    void* p = nullptr;
    if (!hip_ok(ctx_, hipHostMalloc(&p, bytes, hipHostMallocDefault), call, __LINE__)) return false;
    ctx_->upload_pinned_buffers.push_back(p);
    out = static_cast<T*>(p);
    return true;
  }

  // A device copy of host bytes; null on failure (no report: the caller checks the layer).
  void* copy(const void* host, uint64_t bytes) {
    // Null input or zero bytes give null, so an empty tensor shows up as a missing weight in the
    // completeness checks. A failed copy frees its own allocation and registers nothing.
    if (host == nullptr || bytes == 0) return nullptr;
    void* p = nullptr;
    if (hipMalloc(&p, bytes) != hipSuccess) return nullptr;
    if (hipMemcpy(p, host, bytes, hipMemcpyHostToDevice) != hipSuccess) {
      hipFree(p);
      return nullptr;
    }
    ctx_->upload_device_buffers.push_back(p);
    return p;
  }
  // Copies exactly count floats and refuses a tensor shorter than count.
  float* copy_f32(const F32Tensor& v, uint64_t count) {
    if (v.size() < count) return nullptr;
    return static_cast<float*>(copy(v.data(), count * sizeof(float)));
  }

  // The first rows x cols values as stored. Only the output head may hold more rows (padded
  // past the vocabulary; those rows are never read); the load checked every other shape.
  DeviceWeight raw(const RawTensor& t, uint64_t rows, uint64_t cols) {
    // Only the first rows * row_bytes(cols) bytes are copied. A tensor shorter than that gives an
    // empty DeviceWeight, whose operator bool is false.
    const uint64_t bytes = rows * row_bytes(t.type, cols);
    if (!t.present() || t.size() < bytes) return {};
    return {copy(t.data(), bytes), t.type};
  }

  DeviceWeight weight(const RawTensor& t, uint64_t rows, uint64_t cols) {
    // With glm_f32_weights set, every weight goes through host widening and is stored with type 0.
    // A type that cannot be widened then fails instead of falling back to the stored copy.
    if (!ctx_->glm_f32_weights) return raw(t, rows, cols);
    const std::vector<float> wide = dequantize_host_to_f32(t, rows * cols);
    if (wide.empty()) return {};
    return {copy(wide.data(), wide.size() * sizeof(float)), 0};
  }

  // Each head's rows x cols matrix as its cols x rows transpose, in f32.
  float* transposed(const RawTensor& t, uint64_t heads, uint64_t rows, uint64_t cols) {
    // The widened values are laid out head by head. For rows = 2, cols = 3, source element (r = 1,
    // c = 2) at 1*3+2 = 5 lands at 2*2+1 = 5 of the transpose. Element (0, 1) at 1 moves to 1*2+0
    // = 2.
    const std::vector<float> wide = dequantize_host_to_f32(t, heads * rows * cols);
    if (wide.empty()) return nullptr;
    std::vector<float> out(wide.size());
    for (uint64_t h = 0; h < heads; ++h) {
      const float* src = wide.data() + h * rows * cols;
      float* dst = out.data() + h * rows * cols;
      for (uint64_t r = 0; r < rows; ++r) {
        for (uint64_t c = 0; c < cols; ++c) dst[c * rows + r] = src[r * cols + c];
      }
    }
    return static_cast<float*>(copy(out.data(), out.size() * sizeof(float)));
  }

  // The router is converted on the host to half bits and tagged with type 1, whatever its stored
  // F32 form.
  DeviceWeight router_f16(const F32Tensor& v, uint64_t count) {
    if (v.size() < count) return {};
    std::vector<uint16_t> half(count);
    for (uint64_t i = 0; i < count; ++i) half[i] = float16::float_to_half_bits(v[i]);
    return {copy(half.data(), count * sizeof(uint16_t)), 1};
  }

 private:
  GpuContext* ctx_;
};

// Fills the layer with whatever uploads succeed and always returns true. Failed pieces stay null,
// and the caller finds them through the completeness checks.
bool upload_layer(Uploader& up, const GlmDecodeBuffers& b, const GlmLayerWeights& w,
                  GlmDeviceLayer& d, int32_t n_experts) {
  const uint64_t ne = b.ne, nh = b.nh;
  d.dense = w.is_dense;
  d.indexer = w.has_indexer;
  d.attn_norm = up.copy_f32(w.attn_norm, ne);
  d.ffn_norm = up.copy_f32(w.ffn_norm, ne);
  d.q_a = up.weight(w.attn_q_a, b.glm_q_lora, ne);
  d.q_a_norm = up.copy_f32(w.attn_q_a_norm, b.glm_q_lora);
  d.q_b = up.weight(w.attn_q_b, nh * b.qkh, b.glm_q_lora);
  d.kv_a = up.weight(w.attn_kv_a_mqa, b.kdim, ne);
  d.kv_a_norm = up.copy_f32(w.attn_kv_a_norm, b.kvl);
  d.k_b_absorbed = up.transposed(w.attn_k_b, nh, b.kvl, b.qk_nope);
  d.v_b_absorbed = up.transposed(w.attn_v_b, nh, b.vh, b.kvl);
  // The stored-bytes copies are made only when both k_b and v_b are type 8. Because
  // attention_complete requires them, a layer with any other type there stops the upload.
  if (w.attn_k_b.type == 8 && w.attn_v_b.type == 8) {
    d.k_b_q8 = up.raw(w.attn_k_b, nh * b.kvl, b.qk_nope).data;
    d.v_b_q8 = up.raw(w.attn_v_b, nh * b.vh, b.kvl).data;
  }
  d.output = up.weight(w.attn_output, ne, nh * b.vh);
  // Indexer weights are uploaded only for layers flagged with an indexer, and indexer_complete is
  // checked only for those.
  if (d.indexer) {
    d.idx_q_b = up.weight(w.indexer_attn_q_b, static_cast<uint64_t>(b.ih) * static_cast<uint64_t>(b.ik), b.glm_q_lora);
    d.idx_k = up.weight(w.indexer_attn_k, b.ik, ne);
    d.idx_proj = up.weight(w.indexer_proj, b.ih, ne);
    d.idx_k_norm = up.copy_f32(w.indexer_k_norm, b.ik);
    d.idx_k_norm_bias = up.copy_f32(w.indexer_k_norm_bias, b.ik);
  }
  if (d.dense) {
    d.gate = up.weight(w.ffn_gate, b.dense_ffn, ne);
    d.up = up.weight(w.ffn_up, b.dense_ffn, ne);
    d.down = up.weight(w.ffn_down, ne, b.dense_ffn);
  } else {
    // The router holds n_experts rows of ne values each, so it gives one score per routed expert.
    d.router = up.router_f16(w.ffn_gate_inp, uint64_t(n_experts) * ne);
    // With a shared count of 0, the shared weights stay null, and both the completeness check and
    // the MoE step accept that.
    if (b.n_shared != 0) {
      d.shared_gate = up.weight(w.ffn_gate_shexp, b.n_shared, ne);
      d.shared_up = up.weight(w.ffn_up_shexp, b.n_shared, ne);
      d.shared_down = up.weight(w.ffn_down_shexp, ne, b.n_shared);
    }
  }
  return true;
}

// Every attention piece must be present, including both stored-Q8 matrices.
bool attention_complete(const GlmDeviceLayer& d) {
  return d.attn_norm && d.ffn_norm && d.q_a && d.q_b && d.kv_a && d.k_b_absorbed &&
         d.v_b_absorbed && d.k_b_q8 && d.v_b_q8 && d.output;
}

bool indexer_complete(const GlmDeviceLayer& d) {
  return d.idx_q_b && d.idx_k && d.idx_proj && d.idx_k_norm && d.idx_k_norm_bias;
}

// A debug check of layer 0's q_a matvec on a constant input of 0.01. It prints the first four GPU
// outputs beside host dot products. Its two buffers are temporary and freed here rather than
// registered.
void self_test(GpuContext* ctx, const GlmDecodeBuffers& b, const GlmLayerWeights& w,
               const GlmDeviceLayer& d) {
  std::vector<float> x(static_cast<size_t>(b.ne), 0.01f);
  float* dx = nullptr;
  float* dy = nullptr;
  if (hipMalloc(reinterpret_cast<void**>(&dx), x.size() * sizeof(float)) != hipSuccess) return;
  if (hipMalloc(reinterpret_cast<void**>(&dy), size_t(b.glm_q_lora) * sizeof(float)) != hipSuccess) {
    hipFree(dx);
    return;
  }
  hipMemcpy(dx, x.data(), x.size() * sizeof(float), hipMemcpyHostToDevice);
  shared_gpu::matvec_dispatch(ctx, ctx->stream, d.q_a.data, d.q_a.type, dx, dy, b.glm_q_lora, b.ne);
  hipStreamSynchronize(ctx->stream);
  float gpu[4] = {};
  hipMemcpy(gpu, dy, sizeof gpu, hipMemcpyDeviceToHost);
  float cpu[4] = {};
  // Host reference values are computed only for type 12 (decoded as Q4_K); for any other type the
  // CPU column prints zeros.
  if (w.attn_q_a.type == 12) {
    // Bytes of one stored row: for ne = 6144, that is 24 blocks of 144, or 3456 bytes.
    const uint64_t row = uint64_t(b.ne) / 256 * 144;
    for (int r = 0; r < 4 && r < b.glm_q_lora; ++r) {
      auto values = decode_to_f32_vec(GgmlType::Q4_K,
                                      std::span(w.attn_q_a.data() + r * row, row), b.ne);
      double dot = 0.0;
      if (values) {
        for (float v : *values) dot += double(v) * 0.01;
      }
      cpu[r] = static_cast<float>(dot);
    }
  }
  std::fprintf(stderr,
               "GLM q_a matvec self-test: GPU[%.4f %.4f %.4f %.4f] CPU[%.4f %.4f %.4f %.4f]\n",
               gpu[0], gpu[1], gpu[2], gpu[3], cpu[0], cpu[1], cpu[2], cpu[3]);
  hipFree(dx);
  hipFree(dy);
}

// Resets every layer's host weights to empty, keeping only the dense and indexer flags and
// exp_probs_b, which are the fields still available on the host after upload.
void release_host_copies(GlmNativeModel& model) {
  for (GlmLayerWeights& w : model.arch_model->layers) {
    F32Tensor bias = std::move(w.exp_probs_b);
    const bool dense = w.is_dense, indexer = w.has_indexer;
    w = GlmLayerWeights{};
    w.is_dense = dense;
    w.has_indexer = indexer;
    w.exp_probs_b = std::move(bias);
  }
  model.output_norm = F32Tensor{};
  model.output.release();
  std::fprintf(stderr, "GPU: released GLM host-side uploaded weight copies before cache\n");
}

// A null context, or one with no decode state yet, gives null.
GlmDecodeBuffers* state_of(GpuContext* ctx) {
  return ctx != nullptr ? static_cast<GlmDecodeBuffers*>(ctx->glm_decode.get()) : nullptr;
}

}  // namespace

// Bytes that one context position costs. With 78 layers, kvl 512 and rope_dims 64, the latent
// cache takes 78 * 576 * 4 = 179712 bytes. The score term is one f32 for each head plus one for
// the indexer.
GlmPositionBytes glm_position_bytes(const GlmNativeModel& model) {
  const GlmArchModel& a = *model.arch_model;
  const uint64_t layers = a.n_decode_layers;
  return {layers * (uint64_t{a.kvl} + a.rope_dims) * sizeof(float),
          layers * uint64_t{a.ik} * sizeof(uint16_t),
          (uint64_t{model.head_count} + 1) * sizeof(float)};
}

// An empty result means either a fit or an unknown free-memory figure, so callers cannot tell
// these two apart.
std::string g52_gpu_context_refusal(GlmGpuContext* ctx, const GlmNativeModel& model) {
  size_t free_bytes = 0, total_bytes = 0;
  if (hipSetDevice(ctx->device) != hipSuccess ||
      hipMemGetInfo(&free_bytes, &total_bytes) != hipSuccess) {
    return {};
  }
  uint64_t needed = 0;
  // An overflowing product is pinned to UINT64_MAX, which is always larger than free_bytes, so it
  // produces a refusal.
  if (__builtin_mul_overflow(uint64_t{model.ctx_len}, glm_position_bytes(model).total(), &needed)) {
    needed = UINT64_MAX;  // more than any device holds
  }
  if (needed <= free_bytes) return {};
  return "model: GLM-5.2 context of " + std::to_string(model.ctx_len) + " positions needs " +
         std::to_string(needed) + " bytes of device memory for its latent and indexer caches; " +
         "the device has " + std::to_string(free_bytes) + " bytes free; configure a smaller " +
         "context size (--context-size / " + settings::kCtxSizeKey + ")";
}

int g52_gpu_glm_ready(const GlmGpuContext* ctx) {
  return ctx != nullptr && ctx->glm_ready ? 1 : 0;
}

// Failures return -1 and leave whatever was already built attached to the context; glm_ready is
// set only at the very end.
int g52_gpu_glm_upload(GlmGpuContext* ctx, GlmNativeModel* model) {
  if (ctx == nullptr || model == nullptr) return -1;
  if (!model->arch_model) {
    std::fprintf(stderr, "g52_gpu_glm_upload: arch_model is NULL\n");
    return -1;
  }
  const GlmArchModel& a = *model->arch_model;
  // The decode buffers and kernels count widths in 32 bits; a shared expert wider than that (the
  // image's shared-expert count times the expert width) cannot be held, so the load stops here.
  const uint64_t shared_width = uint64_t{a.mi} * a.expert_shared_count;
  // This check runs before any state is created, so a width that is too large leaves the context
  // untouched.
  if (shared_width > uint64_t{INT32_MAX}) {
    std::fprintf(stderr,
                 "g52_gpu_glm_upload: shared-expert width %llu (%u experts of %u) is more than "
                 "the decode buffers can hold\n",
                 static_cast<unsigned long long>(shared_width), a.expert_shared_count, a.mi);
    return -1;
  }
  // The decode state is attached before any allocation, so glm_state sees partial state after a
  // failed upload.
  ctx->glm_started = true;
  auto owned = std::make_shared<GlmDecodeBuffers>();
  ctx->glm_decode = owned;
  GlmDecodeBuffers& b = *owned;
  b.ne = static_cast<int32_t>(model->n_embd);
  b.expert_gate_bytes = model->expert_gate_bytes;
  b.expert_up_bytes = model->expert_up_bytes;
  b.nh = static_cast<int32_t>(model->head_count);
  b.nh_kv = static_cast<int32_t>(model->head_count_kv);
  b.glm_q_lora = static_cast<int32_t>(a.glm_q_lora);
  b.kvl = static_cast<int32_t>(a.kvl);
  b.rope_dims = static_cast<int32_t>(a.rope_dims);
  b.qkh = static_cast<int32_t>(a.qkh);
  b.qk_nope = static_cast<int32_t>(a.qk_nope);
  b.vh = static_cast<int32_t>(a.vh);
  b.kdim = b.kvl + b.rope_dims;
  b.dense_ffn = static_cast<int32_t>(a.dense_ffn);
  b.mi = static_cast<int32_t>(a.mi);
  b.n_shared = static_cast<int32_t>(model->n_shared);
  b.leading_dense = static_cast<int32_t>(a.leading_dense_count);
  b.ih = static_cast<int32_t>(a.ih);
  b.ik = static_cast<int32_t>(a.ik);
  b.glm_idx_topk = static_cast<int32_t>(a.glm_idx_topk);
  b.n_decode_layers = static_cast<int32_t>(a.n_decode_layers);
  b.ctx_len = static_cast<int32_t>(model->ctx_len);
  b.vocab_size = static_cast<int32_t>(model->vocab_size);
  b.eps = model->rms_epsilon;
  b.rope_base = model->rope_freq_base;
  ctx->n_embd = b.ne;
  ctx->n_ff_expert = b.mi;
  ctx->n_experts_total = static_cast<int32_t>(model->expert_count);
  ctx->n_experts_used = static_cast<int32_t>(model->expert_used_count);
  ctx->n_layers = static_cast<int32_t>(model->block_count);
  ctx->glm_idx_last_pos = -1;

  const size_t ne = size_t(b.ne), nh = size_t(b.nh), nu = size_t(ctx->n_experts_used);
  const size_t mi = size_t(b.mi), kdim = size_t(b.kdim), kvl = size_t(b.kvl);
  const size_t qkh = size_t(b.qkh), vh = size_t(b.vh), ih = size_t(b.ih), ik = size_t(b.ik);
  const size_t ctx_len = size_t(b.ctx_len);
  // The shared expert runs through the same gate, up and quantised-input buffers as the dense
  // MLP, at its full width (every shared expert of the image side by side).
  const size_t max_inter = size_t(std::max({b.mi, b.dense_ffn, b.n_shared}));
  // The quantised-input buffer must hold the widest vector any matvec quantises, rounded up to a
  // whole block of 32. For example, 100 becomes 128, with 4 scales.
  size_t max_input = std::max(
      {size_t(b.glm_q_lora), ne, nh * qkh, nh * vh, size_t(b.dense_ffn), mi, size_t(b.n_shared)});
  max_input = (max_input + 31) / 32 * 32;
  // Bytes of one block_q8_K, as the allocation strings name it: 256 values per block.
  constexpr size_t kQ8K = 292;
  Uploader up(ctx);
  auto fail_alloc = [&] { return -1; };
  void* p = nullptr;
  // Unlike Uploader::alloc, it writes into context fields and does not add to the upload lists.
  auto ctx_alloc = [&](auto*& field, size_t bytes, const char* call) {
    p = nullptr;
    if (!hip_ok(ctx, hipMalloc(&p, bytes), call, __LINE__)) return false;
    field = static_cast<std::remove_reference_t<decltype(field)>>(p);
    return true;
  };
  // The chain stops at the first failed allocation, which hip_ok has already reported; buffers
  // allocated before that point stay in place.
  if (!ctx_alloc(ctx->d_gate, nu * mi * sizeof(float),
                 "hipMalloc(&ctx->d_gate, nu * (size_t)mi * sizeof(float))") ||
      !ctx_alloc(ctx->d_up, nu * mi * sizeof(float),
                 "hipMalloc(&ctx->d_up, nu * (size_t)mi * sizeof(float))") ||
      !ctx_alloc(ctx->d_down, nu * ne * sizeof(float),
                 "hipMalloc(&ctx->d_down, nu * (size_t)ne * sizeof(float))") ||
      !ctx_alloc(ctx->d_ffn_out, ne * sizeof(float),
                 "hipMalloc(&ctx->d_ffn_out, (size_t)ne * sizeof(float))") ||
      !up.alloc(b.d_x, ne * sizeof(float), "hipMalloc(&ctx->d_x, (size_t)ne * sizeof(float))") ||
      !up.alloc(b.d_norm, ne * sizeof(float),
                "hipMalloc(&ctx->d_norm, (size_t)ne * sizeof(float))") ||
      !up.alloc(b.d_glm_qa, size_t(b.glm_q_lora) * sizeof(float),
                "hipMalloc(&ctx->d_glm_qa, (size_t)ctx->glm_q_lora * sizeof(float))") ||
      !up.alloc(b.d_glm_q, nh * qkh * sizeof(float),
                "hipMalloc(&ctx->d_glm_q, (size_t)nh * qkh * sizeof(float))") ||
      !up.alloc(b.d_glm_kvc, kdim * sizeof(float),
                "hipMalloc(&ctx->d_glm_kvc, (size_t)kdim * sizeof(float))") ||
      !up.alloc(b.d_glm_attn, nh * vh * sizeof(float),
                "hipMalloc(&ctx->d_glm_attn, (size_t)nh * vh * sizeof(float))") ||
      !up.alloc(b.d_glm_qabs, nh * kvl * sizeof(float),
                "hipMalloc(&ctx->d_glm_qabs, (size_t)nh * kvl * sizeof(float))") ||
      !up.alloc(b.d_glm_scores, nh * ctx_len * sizeof(float),
                "hipMalloc(&ctx->d_glm_scores, (size_t)nh * ctx->ctx_len * sizeof(float))") ||
      !up.alloc(b.d_glm_olat, nh * kvl * sizeof(float),
                "hipMalloc(&ctx->d_glm_olat, (size_t)nh * kvl * sizeof(float))") ||
      !up.alloc(b.d_glm_o, ne * sizeof(float),
                "hipMalloc(&ctx->d_glm_o, (size_t)ne * sizeof(float))") ||
      !ctx_alloc(ctx->d_glm_ffn_in, ne * sizeof(float),
                 "hipMalloc(&ctx->d_glm_ffn_in, (size_t)ne * sizeof(float))") ||
      !up.alloc(b.d_glm_gate, max_inter * sizeof(float),
                "hipMalloc(&ctx->d_glm_gate, (size_t)max_inter * sizeof(float))") ||
      !up.alloc(b.d_glm_up, max_inter * sizeof(float),
                "hipMalloc(&ctx->d_glm_up, (size_t)max_inter * sizeof(float))") ||
      !up.alloc(b.d_glm_router, size_t(ctx->n_experts_total) * sizeof(float),
                "hipMalloc(&ctx->d_glm_router, (size_t)ctx->n_experts_total * sizeof(float))") ||
      !up.alloc(b.d_input_q8, max_input,
                "hipMalloc(&ctx->d_input_q8, (size_t)max_input * sizeof(int8_t))") ||
      !up.alloc(b.d_input_q8_scales, max_input / 32 * sizeof(float),
                "hipMalloc(&ctx->d_input_q8_scales, (size_t)(max_input / QK8_0) * "
                "sizeof(float))") ||
      !ctx_alloc(ctx->d_glm_norm_q8, ne / 256 * kQ8K,
                 "hipMalloc(&ctx->d_glm_norm_q8, (size_t)(ne / QK_K) * sizeof(block_q8_K))") ||
      !ctx_alloc(ctx->d_glm_gate_q8, nu * (mi / 256) * kQ8K,
                 "hipMalloc(&ctx->d_glm_gate_q8, (size_t)ctx->n_experts_used * (mi / QK_K) * "
                 "sizeof(block_q8_K))") ||
      !up.alloc_pinned(b.h_glm_router, size_t(ctx->n_experts_total) * sizeof(float),
                       "hipHostMalloc(&ctx->h_glm_router, (size_t)ctx->n_experts_total * "
                       "sizeof(float))") ||
      !up.alloc(b.d_glm_idx_q, ih * ik * sizeof(float),
                "hipMalloc(&ctx->d_glm_idx_q, (size_t)ih * ik * sizeof(float))") ||
      !up.alloc(b.d_glm_idx_k, ik * sizeof(float),
                "hipMalloc(&ctx->d_glm_idx_k, (size_t)ik * sizeof(float))") ||
      !up.alloc(b.d_glm_idx_w, ih * sizeof(float),
                "hipMalloc(&ctx->d_glm_idx_w, (size_t)ih * sizeof(float))") ||
      !up.alloc(b.d_glm_idx_scores, ctx_len * sizeof(float),
                "hipMalloc(&ctx->d_glm_idx_scores, (size_t)ctx->ctx_len * sizeof(float))") ||
      !up.alloc(b.d_glm_idx_topk, size_t(std::max(b.glm_idx_topk, 1)) * sizeof(int32_t),
                "hipMalloc(&ctx->d_glm_idx_topk, (size_t)ctx->glm_idx_topk * sizeof(int))")) {
    return fail_alloc();
  }
  // Shared code that reads d_ds4_h sees the same buffer as the GLM FFN input.
  ctx->d_ds4_h = ctx->d_glm_ffn_in;

  const size_t layers = size_t(b.n_decode_layers);
  // The load refuses a context whose buffers exceed the device's free memory before the upload,
  // so these products fit.
  const GlmPositionBytes position = glm_position_bytes(*model);
  // These sizes are ctx_len times the per-position bytes that the refusal check also uses.
  const size_t kv_bytes = ctx_len * position.latent_cache;
  const size_t idx_kv_bytes = ctx_len * position.indexer_cache;
  if (!ctx_alloc(ctx->d_glm_kv, kv_bytes, "hipMalloc(&ctx->d_glm_kv, kv_bytes)")) return -1;
  ctx->d_glm_kv_bytes = kv_bytes;
  // Both caches start zeroed before any position is written.
  if (!GLM_HIP(ctx, hipMemset(ctx->d_glm_kv, 0, kv_bytes))) return -1;
  if (!ctx_alloc(ctx->d_glm_idx_kv, idx_kv_bytes, "hipMalloc(&ctx->d_glm_idx_kv, idx_kv_bytes)")) {
    return -1;
  }
  ctx->d_glm_idx_kv_bytes = idx_kv_bytes;
  if (!GLM_HIP(ctx, hipMemset(ctx->d_glm_idx_kv, 0, idx_kv_bytes))) return -1;

  if (!up.alloc(b.d_output_norm, ne * sizeof(float),
                "hipMalloc(&ctx->d_output_norm, (size_t)ne * sizeof(float))")) {
    return -1;
  }
  if (!GLM_HIP(ctx, hipMemcpy(b.d_output_norm, model->output_norm.data(), ne * sizeof(float),
                              hipMemcpyHostToDevice))) {
    return -1;
  }
  // The head may hold more rows than vocab_size; only vocab_size rows are copied. Its failure is
  // checked only after the logits buffers are allocated.
  b.output_head = up.raw(model->output, size_t(b.vocab_size), ne);
  if (!up.alloc(b.d_logits, size_t(b.vocab_size) * sizeof(float),
                "hipMalloc(&ctx->d_logits, (size_t)ctx->vocab_size * sizeof(float))") ||
      !up.alloc_pinned(b.h_logits, size_t(b.vocab_size) * sizeof(float),
                       "hipHostMalloc(&ctx->h_logits, (size_t)ctx->vocab_size * "
                       "sizeof(float))")) {
    return -1;
  }
  if (!b.output_head) {
    // The stored head has a size the upload cannot copy; nothing could compute logits.
    std::fprintf(stderr, "g52_gpu_glm_upload: output head upload failed\n");
    return -1;
  }

  // Layers are default-initialised before uploading, so any piece that fails stays null for the
  // checks below.
  b.layers.assign(layers, GlmDeviceLayer{});
  for (size_t l = 0; l < layers; ++l) {
    GlmDeviceLayer& d = b.layers[l];
    // The return value is always true, so success is judged only through the completeness checks.
    upload_layer(up, b, a.layers[l], d, ctx->n_experts_total);
    if (!attention_complete(d)) {
      std::fprintf(stderr, "g52_gpu_glm_upload: device alloc failed at layer %d\n", int(l));
      return -1;
    }
    if (d.indexer && !indexer_complete(d)) {
      std::fprintf(stderr, "g52_gpu_glm_upload: DSA indexer alloc failed at layer %d\n", int(l));
      return -1;
    }
    // A MoE layer needs its router, plus the three shared weights when the model has shared
    // experts; a dense layer needs gate, up and down.
    const bool shared_ok = b.n_shared == 0 || (d.shared_gate && d.shared_up && d.shared_down);
    const bool ffn_ok = d.dense ? (d.gate && d.up && d.down) : (d.router && shared_ok);
    if (!ffn_ok) {
      std::fprintf(stderr, "g52_gpu_glm_upload: FFN weight upload failed at layer %d\n", int(l));
      return -1;
    }
    if (l == 0 && shared_gpu::setting_lookup(Family::Glm, kGlmDbg) != nullptr) {
      self_test(ctx, b, a.layers[0], d);
    }
  }

  // Host copies are kept if the keep setting is greater than 0, or if the reference setting is
  // present; otherwise they are dropped before the expert cache is set up.
  if (!(shared_gpu::setting_int(Family::Glm, kGlmKeepHostWeights, 0) > 0) &&
      shared_gpu::setting_lookup(Family::Glm, kGlmRef) == nullptr) {
    release_host_copies(*model);
  }
  // The expert cache starts after the dense upload and the release of host copies.
  if (shared_gpu::init_expert_cache(ctx) != 0) {
    std::fprintf(stderr, "g52_gpu_glm_upload: expert cache initialisation failed\n");
    return -1;
  }
  // A failed workspace allocation is not fatal: both fields are cleared and prefill takes the
  // legacy projections.
  if (ctx->blaslt_ready && !shared_gpu::setting_off(Family::Glm, kGlmPrefillHipblaslt)) {
    ctx->blaslt_workspace_bytes = kLtWorkspaceBytes;
    if (hipMalloc(&ctx->blaslt_workspace, kLtWorkspaceBytes) != hipSuccess) {
      ctx->blaslt_workspace = nullptr;
      ctx->blaslt_workspace_bytes = 0;
      std::fprintf(stderr,
                   "GPU: hipBLASLt workspace unavailable; GLM prefill uses legacy projections\n");
    }
  }
  // The ready flags are set only after every step has succeeded.
  ctx->uploaded = true;
  ctx->glm_ready = true;
  std::fprintf(stderr, "GLM GPU upload complete: %d decode layers, KV cache %.2f GB, hidden %d\n",
               b.n_decode_layers, double(kv_bytes) / double(1ull << 30), b.ne);
  return 0;
}

// The public accessor over state_of, returning null before the upload.
GlmDecodeBuffers* glm_state(GlmGpuContext* ctx) { return state_of(ctx); }

}  // namespace parvelin::glm52
