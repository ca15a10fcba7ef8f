// The GLM-5.2 decode state on the device: one weight record per decode layer and the per-token
// work buffers of the decode. It hangs off the shared GPU context (glm_decode); every device
// allocation it points to is registered in the context's upload lists, which free them.
#pragma once

#include <cstdint>
#include <vector>

#include "backends/glm52/gpu/prefill_scratch.h"
#include "backends/glm52/model_records.h"

namespace parvelin::glm52 {

// A device weight and the GGML type of its device copy (0 when widened to F32).
struct DeviceWeight {
  void* data = nullptr;
  int32_t type = 0;
  explicit operator bool() const { return data != nullptr; }
};

struct GlmDeviceLayer {
  bool dense = false;
  bool indexer = false;
  float* attn_norm = nullptr;
  float* ffn_norm = nullptr;
  DeviceWeight q_a;
  float* q_a_norm = nullptr;
  DeviceWeight q_b;
  DeviceWeight kv_a;
  float* kv_a_norm = nullptr;
  float* k_b_absorbed = nullptr;  // per head [qk_nope][kvl]
  float* v_b_absorbed = nullptr;  // per head [kvl][vh]
  void* k_b_q8 = nullptr;         // stored Q8_0 rows: nh * kvl rows of qk_nope
  void* v_b_q8 = nullptr;         // nh * vh rows of kvl
  DeviceWeight output;
  DeviceWeight idx_q_b, idx_k, idx_proj;
  float* idx_k_norm = nullptr;
  float* idx_k_norm_bias = nullptr;
  DeviceWeight gate, up, down;
  DeviceWeight router;  // F16
  DeviceWeight shared_gate, shared_up, shared_down;
};

struct GlmDecodeBuffers {
  // Dimensions.
  int32_t ne = 0, nh = 0, nh_kv = 0, glm_q_lora = 0, kvl = 0, rope_dims = 0, qkh = 0;
  int32_t qk_nope = 0, vh = 0, kdim = 0, dense_ffn = 0, mi = 0, n_shared = 0;
  int32_t ih = 0, ik = 0, glm_idx_topk = 0, ctx_len = 0, vocab_size = 0, n_decode_layers = 0;
  int32_t leading_dense = 0;
  float eps = 0.0f, rope_base = 0.0f;
  // Byte offsets of the up and down matrices inside one routed expert's chunk.
  uint64_t expert_gate_bytes = 0, expert_up_bytes = 0;
  // Work vectors.
  float* d_x = nullptr;
  float* d_norm = nullptr;
  float* d_glm_qa = nullptr;
  float* d_glm_q = nullptr;
  float* d_glm_kvc = nullptr;
  float* d_glm_attn = nullptr;
  float* d_glm_qabs = nullptr;
  float* d_glm_scores = nullptr;
  float* d_glm_olat = nullptr;
  float* d_glm_o = nullptr;
  float* d_glm_gate = nullptr;
  float* d_glm_up = nullptr;
  float* d_glm_router = nullptr;
  int8_t* d_input_q8 = nullptr;
  float* d_input_q8_scales = nullptr;
  float* h_glm_router = nullptr;
  float* d_glm_idx_q = nullptr;
  float* d_glm_idx_k = nullptr;
  float* d_glm_idx_w = nullptr;
  float* d_glm_idx_scores = nullptr;
  int32_t* d_glm_idx_topk = nullptr;
  float* d_output_norm = nullptr;
  DeviceWeight output_head;
  float* d_logits = nullptr;
  float* h_logits = nullptr;
  std::vector<GlmDeviceLayer> layers;
  // The batched prefill's scratch, grown on demand by the prefill.
  GlmPrefillScratch prefill;
};

// The decode state of the context, or null before the upload.
GlmDecodeBuffers* glm_state(GlmGpuContext* ctx);

}  // namespace parvelin::glm52
