// Token ids are one unsigned type throughout the engine.
#pragma once

#include <cstdint>

namespace parvelin {

using TokenId = uint32_t;

}  // namespace parvelin
