// The GLM-5.2 half of the shared GPU host code: weight upload, the attention half of a decode
// layer with the router, the dense MLP, the routed and shared expert sums, the residual, the
// trace and the logits. All work runs on the context's main stream.
#pragma once

#include <cstdint>
#include <string>

#include "backends/glm52/model_records.h"

namespace parvelin::glm52 {

// Device bytes one position of the context takes in the buffers the upload sizes by the context.
struct GlmPositionBytes {
  uint64_t latent_cache = 0;   // every decode layer's latent and rotated key row, f32
  uint64_t indexer_cache = 0;  // every decode layer's indexer key row, f16
  uint64_t scores = 0;         // the decode attention's score of every head and the indexer's, f32
  uint64_t total() const { return latent_cache + indexer_cache + scores; }
};
GlmPositionBytes glm_position_bytes(const GlmNativeModel& model);

// The load's line when the buffers sized by the model's context need more than the free memory
// of the context's device: the context, the bytes it needs and how to lower it. Empty when they
// fit, or when the device does not say how much memory it has free.
std::string g52_gpu_context_refusal(GlmGpuContext* ctx, const GlmNativeModel& model);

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
