// The flat entries of one decode token: the embedding, then per layer its attention and routing
// followed by its routed experts, then the logits. Same conventions as q35_gpu.h: 0 or -1, the
// failure text kept in the context, nothing thrown. Work is queued on the context's streams and
// an entry returns once it is queued, except where it hands results to the host.
#pragma once

#include <cstdint>

#include "backends/qwen35moe/gpu/q35_gpu.h"

extern "C" {

// Starts a token: the residual stream becomes the token's embedding row and the first layer's
// normalised input is made ready.
int32_t q35_gpu_embed(QwenGpuContext* ctx, uint32_t token, int32_t position);

// The layer's token mixer, residual and post-attention norm, the shared expert (second stream)
// and the router's top-k. With `ids_out` (one per used expert) and/or `affinities_out` (one
// probability per expert) given, returns once they are on the host.
int32_t q35_gpu_layer_route(QwenGpuContext* ctx, uint32_t layer, int32_t position, int32_t* ids_out,
                            float* affinities_out);

// The layer's routed experts at the given device addresses (NULL: the direct table's choice) with
// the given weights (NULL: the router's), joined with the shared expert into the residual, and
// the next layer's (or the LM head's) normalised input.
int32_t q35_gpu_layer_experts(QwenGpuContext* ctx, uint32_t layer, void* const* experts,
                              const float* weights, uint64_t gate_bytes, uint64_t up_bytes);

// The LM head of the current token into `logits_out` (vocabulary floats); waits for the GPU.
int32_t q35_gpu_logits(QwenGpuContext* ctx, float* logits_out, int32_t vocab);
}
