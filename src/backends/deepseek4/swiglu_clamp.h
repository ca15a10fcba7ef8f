// The SwiGLU of the DeepSeek-4 experts and its optional input clamp, the one rule shared by the
// expert kernels, the model load and the test image writer.
//
// An image may carry a limit L (metadata "deepseek4.swiglu_clamp_exp", one f32). When L > 0
// every routed and every shared expert bounds its SwiGLU inputs before the product, as the
// published model does: gate <= L (no lower bound) and -L <= up <= L, then
// SiLU(gate) x up with SiLU(g) = g / (1 + e^-g); a routed expert's route weight multiplies the
// result afterwards. Without the key, or with L = 0, the product is SiLU(gate) x up unchanged.
#pragma once

#include <cmath>

#include "storage/host_device.h"

namespace parvelin::deepseek4 {

inline constexpr const char* kSwigluClampKey = "deepseek4.swiglu_clamp_exp";

PARVELIN_HOST_DEVICE inline bool swiglu_clamp_active(float limit) { return limit > 0.0f; }

PARVELIN_HOST_DEVICE inline float swiglu_clamp_gate(float gate, float limit) {
  return swiglu_clamp_active(limit) && gate > limit ? limit : gate;
}

PARVELIN_HOST_DEVICE inline float swiglu_clamp_up(float up, float limit) {
  if (!swiglu_clamp_active(limit)) return up;
  return up > limit ? limit : (up < -limit ? -limit : up);
}

PARVELIN_HOST_DEVICE inline float swiglu_clamped(float gate, float up, float limit) {
  const float g = swiglu_clamp_gate(gate, limit);
  return g / (1.0f + expf(-g)) * swiglu_clamp_up(up, limit);
}

}  // namespace parvelin::deepseek4
