#pragma once

#include "engine/backend.h"

namespace parvelin {

// The two DeepSeek-4 registry entries: MXFP4 experts in the tile16 layout, and Q4_K experts.
const BackendFactory& deepseek4_mxfp4_tile16_factory();
const BackendFactory& deepseek4_q4k_factory();

}  // namespace parvelin
