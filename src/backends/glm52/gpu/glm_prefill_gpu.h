// The device side of the GLM-5.2 batched prefill: the scratch, the upload of a chunk's
// embeddings, one attention routine per decoder layer (with the dense MLP, or the router and the
// shared expert), the routed experts of a MoE layer grouped by expert, the logits of one row,
// and the projections every weight of the chunk goes through. All work runs on the context's
// main stream.
#pragma once

#include <cstdint>
#include <string>

#include "backends/glm52/model_records.h"
#include "backends/shared_gpu/lt_plan.h"
#include "gpu/hip.h"

namespace parvelin::glm52 {

// Makes the scratch hold n tokens and indexer scores up to position `end`; 0 or -1.
int g52_gpu_glm_prefill_alloc(GlmGpuContext* ctx, int32_t n, int32_t end);
// Frees the whole scratch and forgets the chunk key.
void glm_prefill_free(GlmGpuContext* ctx);
// Queues the copy of n embedding rows into the hidden state; the host rows must stay valid
// until the stream has consumed them. 0 or -1.
int g52_gpu_glm_prefill_upload(GlmGpuContext* ctx, const float* embeddings, int32_t n);

// One decoder layer for the chunk at `position`: -1 bad arguments or a failed router download,
// -2 a projection refused its input, 0 MoE layer (router_out holds n x experts sigmoid scores,
// the shared-expert output is on the device), 1 dense layer (complete).
int g52_gpu_glm_prefill_attention(GlmGpuContext* ctx, int32_t layer, int32_t n, int32_t position,
                                  float* router_out);

// The routed experts of one MoE layer for the chunk, grouped by expert (u unique experts, rows
// of one expert contiguous in row_tokens / row_weights), plus the shared expert, added to the
// hidden state. 0, or -1 for an invalid table or a failed copy.
int g52_gpu_glm_prefill_moe(GlmGpuContext* ctx, int32_t n, int32_t u,
                            const uint64_t* expert_pointers, const int32_t* row_counts,
                            const int32_t* row_offsets, const int32_t* row_tokens,
                            const float* row_weights);
// Host logits of row i of the hidden state (the context's logits buffer), or null.
float* g52_gpu_glm_prefill_logits(GlmGpuContext* ctx, int32_t i);

// Y (n x m) = X (n x k) W^T for all tokens at once, W in its stored GGML type. False when the
// product was refused (missing pointer, too many tokens, unsupported type, weight larger than
// the F16 scratch) or the fallback GEMM failed.
bool glm_hipblaslt_project(GlmGpuContext* ctx, const void* w, int32_t type, const float* x,
                           float* y, int32_t m, int32_t k, int32_t n);
// Whether glm_hipblaslt_project takes weights stored in this GGML type.
bool glm_prefill_projects(int32_t type);
// "tensor blk.{l}.{name} is {type}" for the first uploaded projection weight of a type the
// batched prefill does not take; empty when it takes them all (or nothing is uploaded).
std::string g52_gpu_glm_prefill_unrun_weight(GlmGpuContext* ctx);

// Times the plan's candidates on the real operands and settles its algorithm.
void hipblaslt_tune(GlmGpuContext* ctx, shared_gpu::GlmLtPlan& plan, const void* a, const void* b,
                    void* c);

// Per-head product: Y[j][h][i] = sum over c < in_len of W_h[c][i] X[j][h][c], W_h the
// in_len x out_len block of head h, X head h of token j at j*heads*in_stride + h*in_stride.
void glm_absorb_gemm(GlmGpuContext* ctx, hipStream_t stream, const float* w, const float* x,
                     float* y, int32_t heads, int32_t in_stride, int32_t in_len, int32_t out_len,
                     int32_t n);

}  // namespace parvelin::glm52
