// The GLM-5.2 half of the shared GPU host code: weight upload, the attention half of a decode
// layer with the router, the dense MLP, the routed and shared expert sums, the residual, the
// trace and the logits. All work runs on the context's main stream.
#pragma once

#include <cstdint>

#include "backends/glm52/model_records.h"

namespace parvelin::glm52 {

// 0, or -1 after its line on standard error (HIP failures are also recorded in the context).
int g52_gpu_glm_upload(GlmGpuContext* ctx, GlmNativeModel* model);
int g52_gpu_glm_ready(const GlmGpuContext* ctx);

// -1 on a bad layer or a failed wait; 0 for a dense layer; 1 for a MoE layer, whose sigmoid
// router scores are then in router_out (one per routed expert).
int g52_gpu_glm_decode_layer(GlmGpuContext* ctx, int32_t layer, int32_t position,
                             float* router_out);

int g52_gpu_set_hidden(GlmGpuContext* ctx, const float* host);
int g52_gpu_get_hidden(GlmGpuContext* ctx, float* host);
void g52_gpu_glm_dense_mlp(GlmGpuContext* ctx, int32_t layer);
void g52_gpu_glm_moe(GlmGpuContext* ctx, int32_t layer);
void g52_gpu_residual_add(GlmGpuContext* ctx);
void g52_gpu_glm_trace(GlmGpuContext* ctx, int32_t layer, int32_t position);
// The host logits (vocabulary size floats, owned by the context), after a stream wait.
float* g52_gpu_glm_logits(GlmGpuContext* ctx);

}  // namespace parvelin::glm52
