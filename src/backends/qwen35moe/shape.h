// The one model shape the Qwen3.5-MoE backend serves. The production instance is the only one the
// backend registry uses; tests build narrow instances of the same record so that real images
// stay small. Every width an image is checked against is derived here.
#pragma once

#include <cstdint>
#include <string_view>

namespace parvelin::qwen35moe {

struct QwenShape {
  uint32_t layers = 0;
  uint32_t embedding = 0;
  uint32_t vocab = 0;
  uint32_t context = 0;  // trained context
  uint32_t heads = 0;
  uint32_t kv_heads = 0;
  uint32_t key_length = 0;
  uint32_t value_length = 0;
  uint32_t experts = 0;
  uint32_t experts_used = 0;
  uint32_t expert_hidden = 0;
  uint32_t shared_hidden = 0;
  uint32_t full_attention_interval = 0;
  uint32_t rope_dims = 0;
  // Linear attention (gated DeltaNet).
  uint32_t conv_kernel = 0;
  uint32_t ssm_inner = 0;
  uint32_t ssm_state = 0;
  uint32_t ssm_dt_rank = 0;
  uint32_t ssm_groups = 0;

  constexpr bool is_full_attention(uint32_t layer) const {
    return (layer + 1) % full_attention_interval == 0;
  }
  // Query rows carry the query and its output gate, head by head.
  constexpr uint32_t query_rows() const { return 2 * heads * key_length; }
  constexpr uint32_t kv_rows() const { return kv_heads * key_length; }
  constexpr uint32_t attention_output_width() const { return heads * value_length; }
  // The fused q/k/v projection of a linear-attention layer; also the convolution's channels.
  constexpr uint32_t linear_qkv_rows() const { return ssm_inner + 2 * ssm_groups * ssm_state; }
  // One expert part (gate, up or down) of expert_hidden x embedding values in ROCmFP4_FAST.
  constexpr uint64_t expert_part_bytes() const {
    return uint64_t{expert_hidden} * embedding / kFp4FastBlockValues * kFp4FastBlockBytes;
  }
  constexpr uint64_t expert_stride() const { return 3 * expert_part_bytes(); }

  static constexpr uint64_t kFp4FastBlockValues = 32;
  static constexpr uint64_t kFp4FastBlockBytes = 17;
};

inline constexpr QwenShape kQwenShape{
    .layers = 40,
    .embedding = 2048,
    .vocab = 248320,
    .context = 262144,
    .heads = 16,
    .kv_heads = 2,
    .key_length = 256,
    .value_length = 256,
    .experts = 256,
    .experts_used = 8,
    .expert_hidden = 512,
    .shared_hidden = 512,
    .full_attention_interval = 4,
    .rope_dims = 64,
    .conv_kernel = 4,
    .ssm_inner = 4096,
    .ssm_state = 128,
    .ssm_dt_rank = 32,
    .ssm_groups = 16,
};

static_assert(kQwenShape.query_rows() == 8192);
static_assert(kQwenShape.linear_qkv_rows() == 8192);
static_assert(kQwenShape.expert_part_bytes() == 557056);
static_assert(kQwenShape.expert_stride() == 1671168);

// The identity an image must carry, whatever its widths.
inline constexpr std::string_view kQwenArchitecture = "qwen35moe";
inline constexpr std::string_view kQwenQuantProfile = "qwen35moe-rocmfp4-runtime-v1";
inline constexpr std::string_view kQwenStoreFormat = "dorv-v4-rocmfp4-tile16-embedded";
inline constexpr uint32_t kQwenPackVersion = 1;
inline constexpr uint32_t kQwenStoreVersion = 4;

}  // namespace parvelin::qwen35moe
