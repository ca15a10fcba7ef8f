#include "backends/glm52/arch_keys.h"

namespace parvelin::glm52 {

std::string glm_meta_key(const char* suffix) {
  return std::string(kGlmArchitecture) + "." + suffix;
}

void read_glm_arch(backends::MetadataReader& meta, uint32_t block_count, GlmArchModel& a) {
  a.glm_q_lora = meta.u32("attention.q_lora_rank", 2048);
  a.kvl = meta.u32("attention.kv_lora_rank", 512);
  a.vh = meta.u32("attention.value_length_mla", 256);
  a.qkh = meta.u32("attention.key_length_mla", 256);
  a.rope_dims = meta.u32("rope.dimension_count", 64);
  a.dense_ffn = meta.u32("feed_forward_length", 12288);
  a.mi = meta.u32("expert_feed_forward_length", 2048);
  a.expert_shared_count = meta.u32("expert_shared_count", 1);
  a.leading_dense_count = meta.u32("leading_dense_block_count", 3);
  a.nextn_predict_layers = meta.u32("nextn_predict_layers", 1);
  a.ih = meta.u32("attention.indexer.head_count", 32);
  a.ik = meta.u32("attention.indexer.key_length", 128);
  a.glm_idx_topk = meta.u32("attention.indexer.top_k", 2048);
  a.expert_gating_func = meta.u32("expert_gating_func", 2);
  a.expert_weights_norm = meta.flag("expert_weights_norm", a.expert_weights_norm);
  a.expert_weights_scale = meta.f32("expert_weights_scale", 2.5f);
  a.qk_nope = a.qkh - a.rope_dims;
  a.n_decode_layers =
      a.nextn_predict_layers < block_count ? block_count - a.nextn_predict_layers : block_count;
}

void read_glm_arch(GgufContext* gguf, uint32_t block_count, GlmArchModel& a) {
  backends::MetadataReader meta(gguf, kGlmArchitecture);
  read_glm_arch(meta, block_count, a);
}

}  // namespace parvelin::glm52
