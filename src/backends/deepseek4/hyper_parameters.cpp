/*
 * Reads the DeepSeek-4 hyper-parameters from the architecture's metadata keys, with a default for
 * each missing key, and lets the attention-window setting replace the stored window. The stream
 * count and the routed scale are fixed here rather than read. The GGUF overload builds its own
 * reader, and read_ds4_hyper_parameters copies the result into the model.
 */
#include "backends/deepseek4/hyper_parameters.h"

#include <cstdint>
#include <cstdlib>

#include "backends/deepseek4/settings_keys.h"
#include "settings/settings_c.h"

namespace parvelin::deepseek4 {

Ds4HyperParameters ds4_hyper_parameters(backends::MetadataReader& meta) {
  Ds4HyperParameters h;
  h.n_lora_q = meta.u32("attention.q_lora_rank", 1024);
  h.n_lora_o = meta.u32("attention.output_lora_rank", 1024);
  h.n_out_group = meta.u32("attention.output_group_count", 8);
  h.n_rot = meta.u32("rope.dimension_count", 64);
  // Fixed at 4 streams: no metadata key can change it.
  h.hc_mult = 4;
  h.n_hash_layers = meta.u32("hash_layer_count", 3);
  h.sliding_window = meta.u32("attention.sliding_window", 128);
  // The setting replaces the window only when strtol gives a value from 0 to INT32_MAX; a negative
  // or larger value leaves the metadata value (or 128) in place.
  if (const char* v = settings_get_c(kDs4AttnWindow)) {
    const long w = std::strtol(v, nullptr, 10);
    if (w >= 0 && w <= INT32_MAX) h.sliding_window = static_cast<uint32_t>(w);
  }
  h.compress_rope_freq_base = meta.f32("attention.compress_rope_freq_base", 160000.0f);
  h.rope_scaling_factor = meta.f32("rope.scaling.factor", 16.0f);
  h.routed_scale = 1.5f;
  h.n_ff_expert = meta.u32("expert_feed_forward_length", 2048);
  h.head_dim = meta.u32("attention.key_length", 512);
  return h;
}

Ds4HyperParameters ds4_hyper_parameters(GgufContext* gguf) {
  backends::MetadataReader meta(gguf, kDs4Architecture);
  return ds4_hyper_parameters(meta);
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
  // The shared expert is given the routed experts' width, and every model loaded here is marked as
  // having one.
  m.n_ff_expert = m.n_shared = h.n_ff_expert;
  m.head_dim = h.head_dim;
  m.has_shared_expert = true;
}

}  // namespace parvelin::deepseek4
