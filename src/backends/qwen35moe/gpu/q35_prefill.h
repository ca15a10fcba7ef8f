// Pieces of a batched prefill shared by the full prefill and the partial prefill: the buffers and
// the profile, the start (token embedding), one layer up to its routing, the routed experts of
// the batch, and the end (last token's logits). Each stores its failure text in the context and
// reports false or -1; none drains the streams.
#pragma once

#include <cstdint>
#include <string_view>

#include "backends/qwen35moe/gpu/q35_context.h"

namespace parvelin::qwen35moe {

// Checks the range, sizes the buffers for n tokens, starts the profile when asked for and
// queues the embedding of the tokens.
int32_t q35_prefill_begin(QwenGpuContext& ctx, const uint32_t* tokens, int32_t n, int32_t position);
// Attention (or gated DeltaNet), residual, post-attention norm, shared expert and the router's
// top-k of layer `layer` for all n tokens.
bool q35_prefill_layer(QwenGpuContext& ctx, uint32_t layer, int32_t position, int32_t n);
// The selected experts of every token at the addresses of `table` (one per expert id, on the
// device), joined with the shared expert into the residual.
bool q35_prefill_routed_experts(QwenGpuContext& ctx, int32_t n, uint64_t gate_bytes,
                                uint64_t up_bytes, const ExpertAddress* table);
// The last token's hidden state becomes the decode state; its logits go to `out`.
int32_t q35_prefill_end(QwenGpuContext& ctx, int32_t n, float* out, int32_t vocab);

// out[t][r] = W[r] . x_t for the resident 4-bit matrix `name` of rows x cols and n Q8 rows.
bool q35_rocmfp4_matmul_batch(QwenGpuContext& ctx, hipStream_t stream, std::string_view name,
                              const int8_t* q8, const float* scales, float* out, int rows, int cols,
                              int n);
// The shared expert of every token from "prefill Q8 input" into "prefill shared-expert output".
bool q35_run_batched_shared_expert(QwenGpuContext& ctx, hipStream_t stream,
                                   const std::string& prefix, int n);
// Adds the time since the last mark to `phase` (waits for the main stream); a no-op when the
// profile is off.
bool q35_prefill_profile_mark(QwenGpuContext& ctx, PrefillPhase phase);

// Allocates the 26 buffers for `tokens` tokens in their fixed order, or frees them all again and
// stores "allocating <name>: <HIP error>".
bool q35_allocate_prefill_buffers(QwenGpuContext& ctx, int32_t tokens);

}  // namespace parvelin::qwen35moe
