/*
 * Picks each layer's rotation: plain rope with the rope base on layers below kDs4PlainRopeLayers,
 * and YaRN after them with the compressed base and frequency scale 1 / scaling factor.
 */
#include "backends/deepseek4/layer_rotation.h"

#include <cmath>

namespace parvelin::deepseek4 {

// The context the YaRN correction range was trained at.
constexpr uint64_t kYarnContext = 65536;

backends::Rotation ds4_layer_rotation(int32_t layer, float rope_base, float compress_rope_base,
                                      float rope_scaling) {
  if (layer < kDs4PlainRopeLayers) return {rope_base, 1.0f, 0.0f, 1.0f, 0};
  backends::Rotation r;
  r.base = compress_rope_base;
  r.freq_scale = 1.0f / rope_scaling;
  r.ext_factor = 1.0f;
  r.context = kYarnContext;
  // A scaling factor of 16 gives freq_scale 0.0625 and a magnitude of 1 / (0.1 * ln 16 + 1), about
  // 0.78. A freq_scale that is not positive keeps 1.
  r.mag_factor = r.freq_scale > 0.0f ? 1.0f / (0.1f * std::log(1.0f / r.freq_scale) + 1.0f) : 1.0f;
  return r;
}

}  // namespace parvelin::deepseek4
