// Writes a Qwen3.5-MoE image of a narrow shape whose every tensor and routed expert holds seeded
// random weights, so that a real decode on the emulated GPU and an independent reference can read
// the same bytes. Widths the GPU kernels have built in (head counts and sizes, the DeltaNet
// widths, 256 experts with 8 chosen) stay at the model's values; layers, embedding width,
// vocabulary, context and the expert widths shrink.
#pragma once

#include <cstdint>
#include <string>

#include "backends/qwen35moe/shape.h"

namespace parvelin::testing {

// Four layers (three gated DeltaNet, one full attention at layer 3) of embedding width 256.
inline constexpr qwen35moe::QwenShape kQwenDecodeTestShape{
    .layers = 4,
    .embedding = 256,
    .vocab = 512,
    .context = 4096,
    .heads = 16,
    .kv_heads = 2,
    .key_length = 256,
    .value_length = 256,
    .experts = 256,
    .experts_used = 8,
    .expert_hidden = 32,
    .shared_hidden = 32,
    .full_attention_interval = 4,
    .rope_dims = 64,
    .conv_kernel = 4,
    .ssm_inner = 4096,
    .ssm_state = 128,
    .ssm_dt_rank = 32,
    .ssm_groups = 16,
};

// Writes <dir>/model.parvelin.gguf for `shape` with weights drawn from `seed`; returns the path.
// The image passes the image contract of that shape.
std::string write_qwen_test_image(const std::string& dir, const qwen35moe::QwenShape& shape,
                                  uint32_t seed);

}  // namespace parvelin::testing
