// The records of one loaded DeepSeek-4 model: hyper-parameters from the image's "deepseek4"
// metadata, host copies of every layer's dense tensors, the expert layout of the image's expert
// store, the expert runtime and the GPU context. Routed-expert weights never appear here.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "backends/glm52/model_records.h"
#include "runtime/expert_runtime.h"
#include "storage/gguf_ctx.h"

namespace parvelin::deepseek4 {

using Ds4GpuContext = shared_gpu::GpuContext;
using glm52::F32Tensor;
using glm52::RawTensor;

// Compression ratios a layer may carry: none, overlapping groups of 4 with the indexer, and
// groups of 128.
inline constexpr int32_t kNoCompression = 0;
inline constexpr int32_t kRatio4 = 4;
inline constexpr int32_t kRatio128 = 128;

struct Ds4Layer {
  F32Tensor attn_norm, ffn_norm;
  RawTensor ffn_gate_shexp, ffn_up_shexp, ffn_down_shexp;
  uint32_t expert_down_type = 0;
  uint64_t expert_down_bytes = 0;
  F32Tensor hc_attn_fn, hc_attn_scale, hc_attn_base;
  F32Tensor hc_ffn_fn, hc_ffn_scale, hc_ffn_base;
  RawTensor attn_q_a;
  F32Tensor attn_q_a_norm;
  RawTensor attn_q_b, attn_kv;
  F32Tensor attn_kv_a_norm;
  F32Tensor attn_sinks;
  RawTensor attn_output_a, attn_output_b;
  int32_t compress_ratio = 0;
  F32Tensor attn_compressor_ape, attn_compressor_norm;
  RawTensor attn_compressor_gate, attn_compressor_kv;
  F32Tensor indexer_compressor_ape, indexer_compressor_norm;
  RawTensor indexer_compressor_gate, indexer_compressor_kv;
  RawTensor indexer_proj, indexer_attn_q_b;
  F32Tensor ffn_gate_inp;
  F32Tensor exp_probs_b;      // empty: no selection bias
  RawTensor ffn_gate_tid2eid;  // i32, experts_used entries per token id; absent: top-k route
};

struct GpuContextFree {
  void operator()(Ds4GpuContext* ctx) const;
};

// The context a model gets when no context size is configured, whatever its image claims.
inline constexpr uint32_t kDs4DefaultContextCap = 65536;

struct Ds4NativeModel {
  uint32_t kind = 1;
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
  uint32_t ctx_len = 0;  // the context the backend reports and the GPU holds
  float rope_freq_base = 0.0f;
  float rms_epsilon = 0.0f;
  uint32_t n_rot = 0;
  uint32_t expert_gate_type = 0;
  uint32_t expert_up_type = 0;
  uint64_t expert_gate_bytes = 0;
  uint64_t expert_up_bytes = 0;
  uint64_t expert_stride = 0;
  uint32_t expert_layout_flags = 0;
  bool has_shared_expert = true;
  // Set by the load when the batched prefill cannot run the image's expert formats: every prompt
  // then runs token by token through the decode step.
  bool batched_prefill_off = false;
  uint32_t moe_row_count = 0;
  float routed_scale = 1.5f;

  // DeepSeek-4 hyper-parameters.
  uint32_t n_lora_q = 1024;
  uint32_t n_lora_o = 1024;
  uint32_t n_out_group = 8;
  uint32_t hc_mult = 4;
  uint32_t n_hash_layers = 3;
  uint32_t sliding_window = 128;
  float compress_rope_freq_base = 160000.0f;
  float rope_scaling_factor = 16.0f;
  // SwiGLU input limit of the experts; 0 when the image carries none (no clamp).
  float swiglu_clamp = 0.0f;
  F32Tensor output_hc_fn, output_hc_scale, output_hc_base;

  std::unique_ptr<GgufContext, glm52::GgufCloser> gguf;
  RawTensor token_embd;
  F32Tensor output_norm;
  RawTensor output;
  std::vector<Ds4Layer> layers;
  std::unique_ptr<runtime::ExpertRuntime> expert_runtime;
  std::unique_ptr<Ds4GpuContext, GpuContextFree> gpu;
  std::vector<float> hidden_scratch;
};

}  // namespace parvelin::deepseek4
