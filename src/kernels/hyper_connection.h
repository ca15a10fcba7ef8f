// Hyper-connection operations: the n_hc residual streams of DeepSeek-4, their per-token mixing
// into a block input, the write-back of a block's output, and the output head's stream weights.
// Coefficient layout in hyper_connection_layout.h.
#pragma once

#include <cstdint>

#include "gpu/hip.h"
#include "kernels/kernel_error.h"

namespace parvelin::kernels {

// The check every hyper-connection operation starts with: n positive, n_hc in 1..4.
KernelResult validate_hc_dimensions(int32_t n, int32_t n_hc);

namespace catalog {

// Each catalog form here begins with validate_hc_dimensions and then calls the launch_kernel_
// function of the same name. state is written from embedding.
KernelResult hc_init(hipStream_t stream, float* state, const float* embedding, int32_t n,
                     int32_t n_hc);
// Batched init over token_count tokens: it writes states from embeddings.
KernelResult hc_init_batch(hipStream_t stream, float* states, const float* embeddings, int32_t n,
                           int32_t n_hc, int32_t token_count);
// Writes both block_input and split and reads the state. eps is a float parameter passed through
// to the launcher.
KernelResult hc_pre_fused(hipStream_t stream, float* block_input, float* split, const float* state,
                          const float* mix_logits, const float* block_scale,
                          const float* block_base, const float* norm_weight, int32_t n,
                          int32_t n_hc, float eps);
// The batched form adds mix_dim and token_count. The splits it writes have the same name and
// mix_dim as the const splits input of hc_post_batch, so for a batch this step comes before the
// post step.
KernelResult hc_pre_fused_batch(hipStream_t stream, float* block_inputs, float* splits,
                                const float* states, const float* mix_logits,
                                const float* block_scale, const float* block_base,
                                const float* norm_weight, int32_t n, int32_t n_hc, int32_t mix_dim,
                                int32_t token_count, float eps);
// The single-token post step takes post_weights and combination as explicit inputs, where the
// batched form takes splits.
KernelResult hc_post(hipStream_t stream, float* next_state, const float* block_output,
                     const float* state, const float* post_weights, const float* combination,
                     int32_t n, int32_t n_hc);
// Reads block_outputs, states and splits, and writes only next_states. Passing the same mix_dim
// and token_count given to hc_pre_fused_batch keeps the splits layout consistent.
KernelResult hc_post_batch(hipStream_t stream, float* next_states, const float* block_outputs,
                           const float* states, const float* splits, int32_t n, int32_t n_hc,
                           int32_t mix_dim, int32_t token_count);
// The serial and parallel forms share one signature, so a caller can swap one for the other
// without changing its arguments. Each writes weights from state, projection, scale and base.
KernelResult output_hc_weights_serial(hipStream_t stream, float* weights, const float* state,
                                      const float* projection, const float* scale,
                                      const float* base, int32_t n, int32_t n_hc, float eps);
// The parallel counterpart of output_hc_weights_serial: it takes the same inputs and writes the
// same weights buffer.
KernelResult output_hc_weights_parallel(hipStream_t stream, float* weights, const float* state,
                                        const float* projection, const float* scale,
                                        const float* base, int32_t n, int32_t n_hc, float eps);
// Takes weights as const, in the form the output_hc_weights functions write, and combines them
// with state into hidden.
KernelResult hc_wsum(hipStream_t stream, float* hidden, const float* state, const float* weights,
                     int32_t n, int32_t n_hc);

}  // namespace catalog

// The launchers mirror the catalog forms argument for argument. They are reached after
// validate_hc_dimensions has passed.
KernelResult launch_kernel_hc_init(hipStream_t stream, float* state, const float* embedding,
                                   int32_t n, int32_t n_hc);
KernelResult launch_kernel_hc_init_batch(hipStream_t stream, float* states, const float* embeddings,
                                         int32_t n, int32_t n_hc, int32_t token_count);
// The catalog names block_scale and block_base arrive here in the same positions, as scale and
// base.
KernelResult launch_kernel_hc_pre_fused(hipStream_t stream, float* block_input, float* split,
                                        const float* state, const float* mix_logits,
                                        const float* scale, const float* base,
                                        const float* norm_weight, int32_t n, int32_t n_hc,
                                        float eps);
// The batched launcher also receives token_count and mix_dim unchanged from the catalog form.
KernelResult launch_kernel_hc_pre_fused_batch(hipStream_t stream, float* block_inputs,
                                              float* splits, const float* states,
                                              const float* mix_logits, const float* scale,
                                              const float* base, const float* norm_weight,
                                              int32_t n, int32_t n_hc, int32_t mix_dim,
                                              int32_t token_count, float eps);
// Arguments are in the same order as catalog::hc_post.
KernelResult launch_kernel_hc_post(hipStream_t stream, float* next_state, const float* block_output,
                                   const float* state, const float* post_weights,
                                   const float* combination, int32_t n, int32_t n_hc);
// splits is read-only here, and next_states is the only buffer the launcher writes.
KernelResult launch_kernel_hc_post_batch(hipStream_t stream, float* next_states,
                                         const float* block_outputs, const float* states,
                                         const float* splits, int32_t n, int32_t n_hc,
                                         int32_t mix_dim, int32_t token_count);
// Shares its argument list with the parallel launcher below.
KernelResult launch_kernel_output_hc_weights_serial(hipStream_t stream, float* weights,
                                                    const float* state, const float* projection,
                                                    const float* scale, const float* base,
                                                    int32_t n, int32_t n_hc, float eps);
// Same inputs and output as the serial launcher; only the launch differs.
KernelResult launch_kernel_output_hc_weights_parallel(hipStream_t stream, float* weights,
                                                      const float* state, const float* projection,
                                                      const float* scale, const float* base,
                                                      int32_t n, int32_t n_hc, float eps);
// The output-head weighted sum, with the catalog::hc_wsum argument order.
KernelResult launch_kernel_hc_wsum(hipStream_t stream, float* hidden, const float* state,
                                   const float* weights, int32_t n, int32_t n_hc);

}  // namespace parvelin::kernels
