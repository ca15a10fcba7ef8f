// The routing score of the DeepSeek-4 router: each expert's logit becomes sqrt(softplus(logit)),
// a positive score that grows with the logit. The GPU activation and any host code that scores
// logits itself use this one definition.
#pragma once

#include <cmath>

#include "gpu/hip.h"

namespace parvelin::kernels {

// softplus(v) = log(1 + e^v); above 20 it equals v to f32 precision and e^v could overflow.
__host__ __device__ inline float router_score(float logit) {
  const float softplus = logit > 20.0f ? logit : log1pf(expf(logit));
  return sqrtf(softplus);
}

}  // namespace parvelin::kernels
