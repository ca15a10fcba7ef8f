// The DeepSeek-4 hyper-parameters of an image ("deepseek4.*" keys with their defaults, two fixed
// constants and the attention-window setting), read alike by the validation before the load and
// by the layer load itself.
#pragma once

#include <cstdint>

#include "backends/common/metadata_reader.h"
#include "backends/deepseek4/model_records.h"

namespace parvelin::deepseek4 {

inline constexpr const char* kDs4Architecture = "deepseek4";

struct Ds4HyperParameters {
  uint32_t n_lora_q = 0;
  uint32_t n_lora_o = 0;
  uint32_t n_out_group = 0;
  uint32_t n_rot = 0;
  uint32_t hc_mult = 0;
  uint32_t n_hash_layers = 0;
  uint32_t sliding_window = 0;
  float compress_rope_freq_base = 0.0f;
  float rope_scaling_factor = 0.0f;
  float routed_scale = 0.0f;
  uint32_t n_ff_expert = 0;  // also the shared expert's width
  uint32_t head_dim = 0;
};

// A key stored in a kind its field cannot take is kept in the reader's refusal.
Ds4HyperParameters ds4_hyper_parameters(backends::MetadataReader& meta);
// The same for a caller that has had the keys' kinds checked (the load refuses them first).
Ds4HyperParameters ds4_hyper_parameters(GgufContext* gguf);
// Reads them into the model.
void read_ds4_hyper_parameters(Ds4NativeModel& m, GgufContext* gguf);

}  // namespace parvelin::deepseek4
