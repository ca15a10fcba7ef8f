// The rotation of each DeepSeek-4 layer as the step derives it from the rope hyper-parameters:
// plain rope with the rope base on the first two layers, YaRN scaling with the compressed base and
// the scaling factor after them. The load's validation checks what these give before any step.
#pragma once

#include <cstdint>

#include "backends/common/rotation.h"

namespace parvelin::deepseek4 {

inline constexpr int32_t kDs4PlainRopeLayers = 2;

backends::Rotation ds4_layer_rotation(int32_t layer, float rope_base, float compress_rope_base,
                                      float rope_scaling);

}  // namespace parvelin::deepseek4
