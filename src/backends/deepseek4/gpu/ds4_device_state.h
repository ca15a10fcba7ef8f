// The DeepSeek-4 decode state on the device: one weight record per layer, the output head, the
// per-token work buffers and the pinned host buffers. It hangs off the shared GPU context
// (ds4_decode); its device allocations are registered in the context's upload lists, which free
// them. The caches the reset and truncate routines clear live in the context itself.
#pragma once

#include <cstdint>
#include <vector>

#include "backends/deepseek4/gpu/ds4_prefill_scratch.h"
#include "backends/deepseek4/model_records.h"

namespace parvelin::deepseek4 {

struct DeviceWeight {
  void* data = nullptr;
  int32_t type = 0;
  // Half-precision copy of a Q8_0 matrix for the prefill's GEMMs, or null.
  uint16_t* f16 = nullptr;
  explicit operator bool() const { return data != nullptr; }
};

struct Ds4DeviceLayer {
  float* attn_norm = nullptr;
  float* ffn_norm = nullptr;
  DeviceWeight shared_gate, shared_up, shared_down;
  float* hc_attn_fn = nullptr;
  float* hc_attn_scale = nullptr;
  float* hc_attn_base = nullptr;
  float* hc_ffn_fn = nullptr;
  float* hc_ffn_scale = nullptr;
  float* hc_ffn_base = nullptr;
  DeviceWeight q_a;  // always Q8_0
  float* q_a_norm = nullptr;
  DeviceWeight q_b, kv;
  float* kv_a_norm = nullptr;
  float* sinks = nullptr;
  DeviceWeight out_a, out_b;
  float* router = nullptr;  // F32, experts x n_embd
  float* probs_bias = nullptr;
  int32_t ratio = 0;
  float* comp_ape = nullptr;
  float* comp_norm = nullptr;
  DeviceWeight comp_gate, comp_kv;
  float* index_ape = nullptr;
  float* index_norm = nullptr;
  DeviceWeight index_gate, index_kv, index_proj, index_q_b;

  bool compressor() const { return comp_ape && comp_norm && comp_gate && comp_kv; }
  bool indexer() const {
    return index_ape && index_norm && index_gate && index_kv && index_proj && index_q_b;
  }
};

struct Ds4DecodeState {
  // Dimensions.
  int32_t n_embd = 0, n_heads = 0, head_dim = 0, n_lora_q = 0, n_lora_o = 0, n_out_group = 0;
  int32_t n_rot = 0, hc_mult = 0, hc_dim = 0, hc_mix_dim = 0, n_shared = 0, n_experts = 0;
  int32_t vocab_size = 0, ctx_len = 0, sliding_window = 0, n_layers = 0;
  float eps = 0.0f, rope_base = 0.0f, compress_rope_base = 0.0f, rope_scaling = 0.0f;
  int32_t comp_cap = 0, comp_state_stride = 0, index_state_stride = 0;
  int32_t expert_gate_type = 0;  // GGML type of the routed experts' gate matrices

  std::vector<Ds4DeviceLayer> layers;
  float* output_hc_fn = nullptr;
  float* output_hc_scale = nullptr;
  float* output_hc_base = nullptr;
  float* output_norm = nullptr;
  DeviceWeight output;

  float* d_norm = nullptr;
  float* d_hc = nullptr;  // current streams; swapped with d_hc_next after each post-mix
  float* d_hc_next = nullptr;
  float* d_scratch = nullptr;
  float* d_mix = nullptr;
  float* d_split = nullptr;
  float* d_qr = nullptr;
  float* d_q = nullptr;
  float* d_kv = nullptr;
  float* d_heads = nullptr;
  float* d_low = nullptr;
  float* d_attn_out = nullptr;
  float* d_router = nullptr;
  float* d_logits = nullptr;
  float* d_shared_gate = nullptr;
  float* d_shared_up = nullptr;
  float* d_shared_down = nullptr;
  int8_t* d_input_q8 = nullptr;
  float* d_input_q8_scales = nullptr;
  float* d_comp_kv_cur = nullptr;
  float* d_comp_sc_cur = nullptr;
  float* d_index_q = nullptr;
  float* d_index_weights = nullptr;
  float* d_index_scores = nullptr;
  int32_t* d_index_topk = nullptr;
  float* h_router = nullptr;  // pinned
  float* h_logits = nullptr;  // pinned
  // The last decode layer refused its position: its router scores do not exist.
  bool layer_refused = false;
  // Host path of the output head: a copy of the streams, then the collapsed vector.
  std::vector<float> host_scratch;
  // The host output hyper-connection weights (the model's own arrays).
  const float* host_output_hc_fn = nullptr;
  float host_output_hc_scale = 0.0f;
  const float* host_output_hc_base = nullptr;
  // The batched prefill's scratch, sized by ds4_gpu_prefill_alloc.
  Ds4PrefillScratch prefill;
};

// The decode state of the context, or null before the upload.
Ds4DecodeState* ds4_state(Ds4GpuContext* ctx);

}  // namespace parvelin::deepseek4
