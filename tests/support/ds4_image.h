// A tiny "deepseek4" image with real, deterministic weights: hyper-connection streams, low-rank
// attention with per-layer compression ratios, an indexer on ratio-4 layers, a hash-routed first
// layer and an expert store of Q4_K experts (store version 3, layout flags 0) or MXFP4 experts in
// the tile16 layout (version 4, flags 2). Every shape comes from Ds4TinyShape; the plan of tensors
// is an editable list so that a test can drop a tensor or change its stored type or shape.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "storage/ggml_type.h"
#include "support/synthetic_image.h"
#include "synth/tensor_plan.h"

namespace parvelin::testing {

enum class Ds4Experts { Q4K, Mxfp4 };

struct Ds4TinyShape {
  uint32_t embedding = 256;
  uint32_t vocab = 1000;
  uint32_t context = 4096;
  uint32_t heads = 16;
  uint32_t head_dim = 64;
  uint32_t rope_dims = 32;
  uint32_t q_lora = 64;
  uint32_t out_lora = 64;
  uint32_t out_groups = 4;
  uint32_t experts = 16;
  uint32_t experts_used = 4;
  uint32_t expert_ffn = 256;
  uint32_t hash_layers = 1;
  uint32_t window = 16;
  std::vector<int32_t> ratios = {0, 0, 4, 128};
  float rope_base = 10000.0f;
  float compress_rope_base = 160000.0f;
  float rope_scaling = 16.0f;
  float rms_epsilon = 1e-6f;
  Ds4Experts expert_format = Ds4Experts::Q4K;
  uint64_t seed = 7;

  uint32_t layers() const { return static_cast<uint32_t>(ratios.size()); }
  uint64_t expert_part_bytes() const;  // one matrix of expert_ffn x embedding
  uint64_t expert_stride() const;      // three parts, padded to 4096 bytes
};

struct Ds4ImagePlan {
  Ds4TinyShape shape;
  std::string architecture = "deepseek4";
  std::vector<std::string> omitted_keys;  // metadata keys left out
  std::function<void(SyntheticImage&)> extra;  // more metadata, after the plan's own keys
  std::vector<TensorPlan> tensors;
  // Overrides of the expert store: version, layout flags of every row, and the type of the down
  // matrices of one row (-1: as the format says).
  uint32_t store_version = 0;      // 0: 3 for Q4_K, 4 for MXFP4
  int64_t layout_flags = -1;       // -1: 0 for Q4_K, 2 for MXFP4
  int32_t row_down_override = -1;  // row whose down type becomes down_override_type
  uint32_t down_override_type = 0;
  // Types of the gate, up and down parts of the K-quant experts (Q4_K, Q5_K or Q6_K each), as
  // real quantised images mix them; MXFP4 experts take all three in MXFP4.
  std::array<GgmlType, 3> k_parts = {GgmlType::Q4_K, GgmlType::Q4_K, GgmlType::Q4_K};
  // The experts' SwiGLU input limit (backends/deepseek4/swiglu_clamp.h), written when not 0:
  // one f32, or one value per layer when swiglu_clamp_per_layer is set.
  float swiglu_clamp = 0.0f;
  bool swiglu_clamp_per_layer = false;

  TensorPlan& tensor(const std::string& name);
  void remove_tensor(const std::string& name);
  std::string quant_profile() const;
  // Builds the image (metadata, tokenizer, tensors, expert store) and writes it to path.
  std::string write(const std::string& path) const;
};

Ds4ImagePlan ds4_image_plan(const Ds4TinyShape& shape = {});

}  // namespace parvelin::testing
