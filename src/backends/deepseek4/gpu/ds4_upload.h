// The DeepSeek-4 entry points of the shared GPU host code that belong to this model: upload,
// the decode layer, the layer finish, router scores, stream initialisation and logits.
#pragma once

#include <cstdint>

#include "backends/deepseek4/model_records.h"

// 0, or -1 (allocation and copy failures are reported on standard error).
int ds4_gpu_upload(parvelin::deepseek4::Ds4GpuContext* ctx,
                   const parvelin::deepseek4::Ds4NativeModel* model);
bool ds4_gpu_ready(const parvelin::deepseek4::Ds4GpuContext* ctx);
// The hc_mult streams take the n_embd values of the host embedding.
void ds4_gpu_hc_init(parvelin::deepseek4::Ds4GpuContext* ctx, const float* embedding);
// Queues the attention half, the shared expert and the router of one layer.
void ds4_gpu_decode_layer(parvelin::deepseek4::Ds4GpuContext* ctx, int32_t layer,
                          int32_t position);
// The layer's unbiased router scores on the host, after waiting for them; null when not ready.
const float* ds4_gpu_router_scores(parvelin::deepseek4::Ds4GpuContext* ctx);
// Adds the routed and shared outputs and mixes them back into the streams.
void ds4_gpu_layer_finish(parvelin::deepseek4::Ds4GpuContext* ctx, int32_t layer);
// Host logits (valid until the next call), or null.
float* ds4_gpu_logits(parvelin::deepseek4::Ds4GpuContext* ctx,
                      const parvelin::deepseek4::Ds4NativeModel* model);
