// The device side of the DeepSeek-4 batched prefill: the scratch of a chunk, the upload of its
// embeddings, the batched attention half of a layer (with the shared expert and the router), the
// transfers of router scores and routes, the routed experts of all (token, expert) pairs, the
// layer close, the profile timers and the logits of one token of the chunk. Batched buffers are
// token-major: row t belongs to position pos + t. Unless stated, the routines return 0 on
// success and -1 on failure; HIP failures are recorded as the context's first error.
//
// The driver also uses, from shared_gpu/ds4_gpu.h: ds4_gpu_sync (drains the main stream),
// ds4_gpu_miss_slab_reserve and ds4_gpu_miss_slab_upload (experts read outside the cache).
#pragma once

#include <cstdint>

#include "backends/deepseek4/model_records.h"
#include "backends/shared_gpu/ds4_gpu.h"

// Makes the scratch hold n_tok tokens (a smaller request keeps the larger scratch) and indexer
// scores up to position `end` (the index score stride only grows).
int ds4_gpu_prefill_alloc(parvelin::deepseek4::Ds4GpuContext* ctx, int32_t n_tok, int32_t end);
// Releases the whole scratch and the miss slab; null does nothing.
void ds4_gpu_prefill_free(parvelin::deepseek4::Ds4GpuContext* ctx);
// Queues the copy of n_tok x n_embd host embedding floats and initialises the chunk's streams.
int ds4_gpu_prefill_upload(parvelin::deepseek4::Ds4GpuContext* ctx, const float* embeddings,
                           int32_t n_tok);
// The attention half, shared expert and router of `layer` for the chunk [pos, pos + n_tok),
// writing the layer's caches as n_tok decode steps would.
int ds4_gpu_prefill_layer(parvelin::deepseek4::Ds4GpuContext* ctx, int32_t layer, int32_t n_tok,
                          int32_t pos);
// n_tok x n_experts unbiased router scores of the last prefill layer into host memory.
int ds4_gpu_prefill_router(parvelin::deepseek4::Ds4GpuContext* ctx, float* out, int32_t n_tok);
// Adds n to the context's prefill route counter.
void ds4_gpu_prefill_count_add(parvelin::deepseek4::Ds4GpuContext* ctx, int64_t n);
// Queues the upload of pair_count token-major routes (pair t x n_experts_used + j is the j-th
// expert of token t): expert ids and route weights.
int ds4_gpu_prefill_routes(parvelin::deepseek4::Ds4GpuContext* ctx, const int32_t* selected,
                           const float* scores, int32_t pair_count);
// The routed experts of every pair of the chunk into the routed output. expert_pointers holds
// 256 device addresses indexed by expert id (gate at 0, up at gate_bytes, down at gate_bytes +
// up_bytes); gate_up_param is the Q4_K gate/up kernel's parameter (finite; the driver passes 0).
// synchronize != 0 drains the main stream before returning.
int ds4_gpu_moe_prefill(parvelin::deepseek4::Ds4GpuContext* ctx, int32_t n_tok,
                        int32_t n_experts_used, int32_t n_embd, int32_t n_ff, uint64_t gate_bytes,
                        float gate_up_param, uint64_t up_bytes, void* const* expert_pointers,
                        int32_t synchronize);
// Adds the shared and routed outputs and mixes them back into the chunk's streams.
int ds4_gpu_prefill_finish(parvelin::deepseek4::Ds4GpuContext* ctx, int32_t n_tok);
// Accumulated profile seconds: 0 projections, 1 attention core, any other value FFN/shared.
// 0 for a null context.
double ds4_gpu_prefill_timer(const parvelin::deepseek4::Ds4GpuContext* ctx, int32_t which);
// Host logits of token `token` of the chunk (valid until the next call), or null.
float* ds4_gpu_prefill_logits(parvelin::deepseek4::Ds4GpuContext* ctx,
                              const parvelin::deepseek4::Ds4NativeModel* model, int32_t token);
