// The rotary angles and magnitudes a family's rope hyper-parameters give, as the rotary kernels
// derive them (kernels/rope_layout.h): a finite base or scaling factor above 0 can still give an
// angle or magnitude that is not finite, and then every prompt's attention reads NaN. The loads
// refuse such a value, naming it, instead of failing the first prompt.
#pragma once

#include <cstdint>
#include <string>

#include "backends/common/image_checks.h"
#include "backends/common/rotation.h"

namespace parvelin::backends {

// The first of "{key} {value} gives non-finite rotary frequencies" (an angle per position that
// is not finite), "... gives non-finite rotary angles within a context of {context} tokens" (an
// angle overflows before the context's last position) and "... gives non-finite rotary
// magnitudes", for a rotation of rope_dim values at positions 0 to context - 1 (the context the
// load runs, which may be shorter than the image's).
Refusal rotation_not_finite(const std::string& key, float value, const Rotation& r,
                            uint32_t rope_dim, uint32_t context);

}  // namespace parvelin::backends
