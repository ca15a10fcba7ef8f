// A tiny "glm-dsa" image with real, deterministic weights: leading dense layers, MoE layers with a
// Q2_K (or K-quant) expert store, indexer tensors on some layers, next-token-prediction blocks at the end.
// Every shape comes from GlmTinyShape; the plan of tensors is an editable list so that a test can
// drop a tensor or change its stored type before writing.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "storage/ggml_type.h"
#include "synth/synthetic_image.h"
#include "synth/tensor_plan.h"

namespace parvelin::synth {

struct GlmTinyShape {
  uint32_t embedding = 256;
  uint32_t vocab = 320;  // 256 byte tokens and a few text and control tokens
  uint32_t context = 512;
  uint32_t heads = 2;
  uint32_t q_lora = 64;
  uint32_t kv_lora = 64;
  uint32_t rope_dims = 32;
  uint32_t key_length = 96;  // 64 unrotated + 32 rotated
  uint32_t value_length = 64;
  uint32_t indexer_heads = 8;  // enough heads that no two positions tie at zero
  uint32_t indexer_key = 128;
  uint32_t indexer_top_k = 8;
  uint32_t dense_ffn = 512;
  uint32_t expert_ffn = 256;
  uint32_t experts = 16;
  uint32_t experts_used = 4;
  uint32_t shared_experts = 1;
  uint32_t leading_dense = 3;
  uint32_t moe_layers = 2;
  uint32_t nextn_layers = 1;
  float rope_base = 10000.0f;
  float rms_epsilon = 1e-5f;
  float weights_scale = 1.5f;
  bool weights_norm = true;
  // Decode layers that carry the five indexer tensors; the others reuse the token's selection.
  std::vector<uint32_t> indexer_layers = {0, 3};
  uint64_t seed = 1;

  uint32_t block_count() const { return leading_dense + moe_layers + nextn_layers; }
  uint32_t decode_layers() const { return leading_dense + moe_layers; }
};

struct GlmImagePlan {
  GlmTinyShape shape;
  std::string architecture = "glm-dsa";
  std::string quant_profile = "glm52-q2-k-runtime-v1";
  std::vector<std::string> omitted_keys;  // metadata keys left out
  bool nextn_store_rows = true;           // false: store rows for the MoE decode layers only
  // Types of every routed expert's gate, up and down parts: Q2_K, Q4_K, Q5_K or Q6_K each.
  std::array<GgmlType, 3> expert_parts = {GgmlType::Q2_K, GgmlType::Q2_K, GgmlType::Q2_K};
  std::function<void(SyntheticImage&)> extra;  // more metadata, after the plan's own keys
  std::vector<TensorPlan> tensors;

  TensorPlan& tensor(const std::string& name);
  void remove_tensor(const std::string& name);
  // Drops every tensor of one block ("blk.{block}.*").
  void remove_block(uint32_t block);
  // Builds the image (metadata, tokenizer, tensors, expert store) and writes it to path.
  std::string write(const std::string& path) const;
};

GlmImagePlan glm_image_plan(const GlmTinyShape& shape = {});

// The text of the vocabulary entry of each token id (byte tokens as byte characters).
std::vector<std::string> glm_tiny_tokens(uint32_t vocab);

}  // namespace parvelin::synth
