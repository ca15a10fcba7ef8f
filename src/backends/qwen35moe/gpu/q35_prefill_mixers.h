// The two token mixers of a batched prefill. Each reads the layer's normalised input from
// "prefill Q8 input", advances the layer's recurrent state or caches by the n tokens, and adds
// its output projection to every token's residual.
#pragma once

#include <cstdint>
#include <string>

#include "backends/qwen35moe/gpu/q35_context.h"

namespace parvelin::qwen35moe {

bool q35_prefill_deltanet_mixer(QwenGpuContext& ctx, uint32_t layer, const std::string& prefix,
                                int32_t n);
bool q35_prefill_attention_mixer(QwenGpuContext& ctx, uint32_t layer, const std::string& prefix,
                                 int32_t position, int32_t n);

// "prefill Q8 input" = Q8 of n rows of `width` values at `from`.
bool q35_prefill_quantize(QwenGpuContext& ctx, const float* from, int32_t width, int32_t n);
// residual += `add` for every token.
bool q35_prefill_add_residual(QwenGpuContext& ctx, const float* add, int32_t n);

}  // namespace parvelin::qwen35moe
