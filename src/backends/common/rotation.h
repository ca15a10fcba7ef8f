// One rotation as a step hands it to the rotary kernels: plain rope is freq_scale 1, ext_factor 0
// and mag_factor 1; YaRN scaling otherwise, with the trained context of its correction range.
#pragma once

#include <cstdint>

namespace parvelin::backends {

struct Rotation {
  float base = 0.0f;
  float freq_scale = 1.0f;
  float ext_factor = 0.0f;
  float mag_factor = 1.0f;
  uint64_t context = 0;
};

}  // namespace parvelin::backends
