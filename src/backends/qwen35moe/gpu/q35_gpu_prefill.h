// The flat entries of a batched prefill: n prompt tokens through every layer in one pass, leaving
// the recurrent state and the caches as n decode steps would and returning the last token's
// logits. Same conventions as q35_gpu.h: 0 or -1 (or an address / NULL), the failure text kept in
// the context, nothing thrown.
//
// With every expert resident (the expert table set) the GPU runs the whole pass alone. Otherwise
// the partial protocol hands each layer's routing to the host, which supplies the layer's expert
// addresses (cache slots, or miss-slab slots it uploads) before the layer finishes:
//   begin; for each layer in order: route, [miss slab, uploads], layer; end.
// Every entry checks that order, n and the position, and refuses a deviation without changing
// anything. After a failure inside a step the host drains the streams and resets the context.
#pragma once

#include <cstdint>

#include "backends/qwen35moe/gpu/q35_gpu.h"

extern "C" {

// The whole prefill of `tokens` (n of them) from `position`, when every expert is resident.
int32_t q35_gpu_prefill(QwenGpuContext* ctx, const uint32_t* tokens, int32_t n, int32_t position,
                        uint64_t gate_bytes, uint64_t up_bytes, float* logits_out, int32_t vocab);

int32_t q35_gpu_prefill_partial_begin(QwenGpuContext* ctx, const uint32_t* tokens, int32_t n,
                                      int32_t position);
// Runs layer `layer` up to its routing and returns once the choice is on the host: 8 ids per
// token, and with both optional outputs given, their weights and every expert's probability.
int32_t q35_gpu_prefill_partial_route(QwenGpuContext* ctx, uint32_t layer, int32_t position,
                                      int32_t n, int32_t* ids_out, float* weights_out,
                                      float* probabilities_out);
// Makes sure the miss slab holds `slots` slots of exactly `slot_bytes` bytes.
int32_t q35_gpu_prefill_miss_slab(QwenGpuContext* ctx, int32_t slots, uint64_t slot_bytes);
// Queues the copy of one expert (host or device memory, which must stay unchanged until the main
// stream has passed it) into slab slot `slot`; returns the slot's device address.
void* q35_gpu_prefill_miss_upload(QwenGpuContext* ctx, int32_t slot, const void* source,
                                  uint64_t bytes);
// The routed experts of the routed layer at `table` (one address per expert id; only the chosen
// ones must be valid), optionally with the host's own routing (ids and weights, 8 per token).
int32_t q35_gpu_prefill_partial_layer(QwenGpuContext* ctx, uint32_t layer, int32_t n,
                                      uint64_t gate_bytes, uint64_t up_bytes, void* const* table,
                                      const int32_t* frozen_ids, const float* frozen_weights);
int32_t q35_gpu_prefill_partial_end(QwenGpuContext* ctx, int32_t n, float* logits_out,
                                    int32_t vocab);
}
