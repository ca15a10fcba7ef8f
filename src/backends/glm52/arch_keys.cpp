#include "backends/glm52/arch_keys.h"

namespace parvelin::glm52 {

std::string glm_meta_key(const char* suffix) {
  return std::string(kGlmArchitecture) + "." + suffix;
}

uint32_t glm_meta_u32(GgufContext* gguf, const char* suffix, uint32_t absent) {
  uint32_t v = absent;
  gguf_ctx_try_get_u32(gguf, glm_meta_key(suffix).c_str(), &v);
  return v;
}

float glm_meta_f32(GgufContext* gguf, const char* suffix, float absent) {
  float v = absent;
  gguf_ctx_try_get_f32(gguf, glm_meta_key(suffix).c_str(), &v);
  return v;
}

void read_glm_arch(GgufContext* gguf, uint32_t block_count, GlmArchModel& a) {
  a.glm_q_lora = glm_meta_u32(gguf, "attention.q_lora_rank", 2048);
  a.kvl = glm_meta_u32(gguf, "attention.kv_lora_rank", 512);
  a.vh = glm_meta_u32(gguf, "attention.value_length_mla", 256);
  a.qkh = glm_meta_u32(gguf, "attention.key_length_mla", 256);
  a.rope_dims = glm_meta_u32(gguf, "rope.dimension_count", 64);
  a.dense_ffn = glm_meta_u32(gguf, "feed_forward_length", 12288);
  a.mi = glm_meta_u32(gguf, "expert_feed_forward_length", 2048);
  a.expert_shared_count = glm_meta_u32(gguf, "expert_shared_count", 1);
  a.leading_dense_count = glm_meta_u32(gguf, "leading_dense_block_count", 3);
  a.nextn_predict_layers = glm_meta_u32(gguf, "nextn_predict_layers", 1);
  a.ih = glm_meta_u32(gguf, "attention.indexer.head_count", 32);
  a.ik = glm_meta_u32(gguf, "attention.indexer.key_length", 128);
  a.glm_idx_topk = glm_meta_u32(gguf, "attention.indexer.top_k", 2048);
  a.expert_gating_func = glm_meta_u32(gguf, "expert_gating_func", 2);
  bool norm = true;
  if (gguf_ctx_try_get_bool(gguf, glm_meta_key("expert_weights_norm").c_str(), &norm)) {
    a.expert_weights_norm = norm;
  }
  a.expert_weights_scale = glm_meta_f32(gguf, "expert_weights_scale", 2.5f);
  a.qk_nope = a.qkh - a.rope_dims;
  a.n_decode_layers =
      a.nextn_predict_layers < block_count ? block_count - a.nextn_predict_layers : block_count;
}

}  // namespace parvelin::glm52
