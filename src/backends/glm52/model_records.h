// The records of one loaded GLM-5.2 model: hyper-parameters from the image's "glm-dsa" metadata,
// host copies of the dense weights per decode layer, the expert layout of the image's expert
// store, the expert runtime and the GPU context. Routed-expert weights never appear here.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "runtime/expert_runtime.h"
#include "storage/gguf_ctx.h"

namespace parvelin::shared_gpu {
struct GpuContext;
}

namespace parvelin::glm52 {

using GlmGpuContext = shared_gpu::GpuContext;

// A host copy of a tensor in its stored GGML type; empty bytes mean absent.
struct RawTensor {
  std::vector<uint8_t> bytes;
  int32_t type = -1;

  bool present() const { return !bytes.empty(); }
  const uint8_t* data() const { return bytes.empty() ? nullptr : bytes.data(); }
  uint64_t size() const { return bytes.size(); }
  void release() { *this = RawTensor{}; }
};

// A tensor decoded to f32; empty means absent.
using F32Tensor = std::vector<float>;

struct GlmLayerWeights {
  bool is_dense = false;
  bool has_indexer = false;
  F32Tensor attn_norm, ffn_norm;
  RawTensor attn_q_a;
  F32Tensor attn_q_a_norm;
  RawTensor attn_q_b, attn_kv_a_mqa;
  F32Tensor attn_kv_a_norm;
  RawTensor attn_k_b, attn_v_b, attn_output;
  RawTensor indexer_attn_q_b, indexer_attn_k, indexer_proj;
  F32Tensor indexer_k_norm, indexer_k_norm_bias;
  RawTensor ffn_gate, ffn_up, ffn_down;
  F32Tensor ffn_gate_inp, exp_probs_b;
  RawTensor ffn_gate_shexp, ffn_up_shexp, ffn_down_shexp;
};

struct GlmArchModel {
  uint32_t glm_q_lora = 2048;
  uint32_t kvl = 512;
  uint32_t qk_nope = 0;
  uint32_t rope_dims = 64;
  uint32_t qkh = 256;
  uint32_t vh = 256;
  uint32_t dense_ffn = 12288;
  uint32_t mi = 2048;
  uint32_t expert_shared_count = 1;
  uint32_t leading_dense_count = 3;
  uint32_t n_decode_layers = 0;
  uint32_t nextn_predict_layers = 1;
  uint32_t ih = 32;
  uint32_t ik = 128;
  uint32_t glm_idx_topk = 2048;
  uint32_t expert_gating_func = 2;
  bool expert_weights_norm = true;
  float expert_weights_scale = 2.5f;
  std::vector<GlmLayerWeights> layers;
};

// Expert-store facts of one model layer: the down part's type and size (set for MoE rows only).
struct GlmLayerExperts {
  uint32_t expert_down_type = 0;
  uint64_t expert_down_bytes = 0;
};

struct GgufCloser {
  void operator()(GgufContext* ctx) const { gguf_ctx_free(ctx); }
};
struct GpuContextFree {
  void operator()(GlmGpuContext* ctx) const;
};

struct GlmNativeModel {
  uint32_t kind = 2;
  uint32_t block_count = 0;
  uint32_t n_embd = 0;
  uint32_t head_count = 0;
  uint32_t head_count_kv = 0;
  uint32_t head_dim = 0;
  uint32_t expert_count = 0;
  uint32_t expert_used_count = 0;
  uint32_t n_ff_expert = 0;
  uint32_t n_shared = 0;
  uint32_t vocab_size = 0;
  uint32_t ctx_len = 0;
  float rope_freq_base = 0.0f;
  float rms_epsilon = 0.0f;
  uint32_t n_rot = 0;
  uint32_t expert_gate_type = 0;
  uint32_t expert_up_type = 0;
  uint64_t expert_gate_bytes = 0;
  uint64_t expert_up_bytes = 0;
  uint64_t expert_stride = 0;
  bool has_shared_expert = false;
  // Set by the load when the batched prefill cannot run the image's forms: every prompt then
  // runs token by token through the decode step.
  bool batched_prefill_off = false;
  uint32_t moe_row_count = 0;
  float routed_scale = 0.0f;
  std::unique_ptr<GgufContext, GgufCloser> gguf;
  RawTensor token_embd;
  F32Tensor output_norm;
  RawTensor output;
  std::vector<GlmLayerExperts> layers;
  std::unique_ptr<runtime::ExpertRuntime> expert_runtime;
  std::unique_ptr<GlmGpuContext, GpuContextFree> gpu;
  std::vector<float> hidden_scratch;
  std::unique_ptr<GlmArchModel> arch_model;
};

}  // namespace parvelin::glm52
