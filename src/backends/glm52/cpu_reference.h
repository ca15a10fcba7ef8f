// A diagnostic for the first positions of a sequence: pieces of the forward step recomputed on
// the CPU from the host weights, printed as vector norms beside the GPU's figures. It changes
// no device buffer, routing decision or logit.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "backends/glm52/model_records.h"

namespace parvelin::glm52 {

// The token of position 0 on this thread (-1 when none was seen).
int32_t glm_reference_token();
void set_glm_reference_token(int32_t token);

// F32, F16, Q5_0, Q8_0, Q4_K, Q5_K and Q6_K; none for anything else.
std::optional<std::vector<float>> glm_dequant_tensor(const RawTensor& tensor, uint64_t count);

// Layer 0's latent and rotated key for one token (latent size + RoPE width values) and, when
// asked, its rotated queries (heads x key length).
bool glm_ref_mla_project(const GlmNativeModel& model, uint32_t token, int32_t position,
                         float* latent_key, size_t latent_key_length, float* query,
                         size_t query_length);

void glm_ref_single_token_check(const GlmNativeModel& model, uint32_t token);
void glm_ref_two_token_check(const GlmNativeModel& model, uint32_t token);
void glm_ref_router_check(GlmNativeModel& model, const F32Tensor& router, const float* gpu_scores,
                          int32_t experts, int32_t layer);
void glm_cpu_reference(GlmNativeModel& model, const GlmLayerWeights& weights, int32_t layer,
                       const uint64_t* expert_pointers, const int32_t* ids,
                       const float* route_weights, int32_t n);

}  // namespace parvelin::glm52
