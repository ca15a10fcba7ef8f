#include "backends/deepseek4/hyper_parameters.h"

#include <cstdint>
#include <cstdlib>
#include <string>

#include "backends/deepseek4/settings_keys.h"
#include "settings/settings_c.h"

namespace parvelin::deepseek4 {
namespace {

uint32_t meta_u32(GgufContext* gguf, const char* suffix, uint32_t absent) {
  uint32_t v = absent;
  gguf_ctx_try_get_u32(gguf, (std::string("deepseek4.") + suffix).c_str(), &v);
  return v;
}

float meta_f32(GgufContext* gguf, const char* suffix, float absent) {
  float v = absent;
  gguf_ctx_try_get_f32(gguf, (std::string("deepseek4.") + suffix).c_str(), &v);
  return v;
}

}  // namespace

Ds4HyperParameters ds4_hyper_parameters(GgufContext* gguf) {
  Ds4HyperParameters h;
  h.n_lora_q = meta_u32(gguf, "attention.q_lora_rank", 1024);
  h.n_lora_o = meta_u32(gguf, "attention.output_lora_rank", 1024);
  h.n_out_group = meta_u32(gguf, "attention.output_group_count", 8);
  h.n_rot = meta_u32(gguf, "rope.dimension_count", 64);
  h.hc_mult = 4;
  h.n_hash_layers = meta_u32(gguf, "hash_layer_count", 3);
  h.sliding_window = meta_u32(gguf, "attention.sliding_window", 128);
  if (const char* v = settings_get_c(kDs4AttnWindow)) {
    const long w = std::strtol(v, nullptr, 10);
    if (w >= 0 && w <= INT32_MAX) h.sliding_window = static_cast<uint32_t>(w);
  }
  h.compress_rope_freq_base = meta_f32(gguf, "attention.compress_rope_freq_base", 160000.0f);
  h.rope_scaling_factor = meta_f32(gguf, "rope.scaling.factor", 16.0f);
  h.routed_scale = 1.5f;
  h.n_ff_expert = meta_u32(gguf, "expert_feed_forward_length", 2048);
  h.head_dim = meta_u32(gguf, "attention.key_length", 512);
  return h;
}

void read_ds4_hyper_parameters(Ds4NativeModel& m, GgufContext* gguf) {
  const Ds4HyperParameters h = ds4_hyper_parameters(gguf);
  m.n_lora_q = h.n_lora_q;
  m.n_lora_o = h.n_lora_o;
  m.n_out_group = h.n_out_group;
  m.n_rot = h.n_rot;
  m.hc_mult = h.hc_mult;
  m.n_hash_layers = h.n_hash_layers;
  m.sliding_window = h.sliding_window;
  m.compress_rope_freq_base = h.compress_rope_freq_base;
  m.rope_scaling_factor = h.rope_scaling_factor;
  m.routed_scale = h.routed_scale;
  m.n_ff_expert = m.n_shared = h.n_ff_expert;
  m.head_dim = h.head_dim;
  m.has_shared_expert = true;
}

}  // namespace parvelin::deepseek4
