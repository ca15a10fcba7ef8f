// The compiled registry: the four entries in their fixed order. Only the programs (and the tests
// of the entries) see it; the engine takes a registry as an argument.
#pragma once

#include <string>
#include <utility>

#include "engine/backend_registry.h"

namespace parvelin {

// DeepSeek-4 with MXFP4 tile16 experts, DeepSeek-4 with Q4_K experts, GLM-5.2, Qwen3.5-MoE.
BackendRegistry backend_registry();

inline Result<void, std::string> check_backend_families() {
  return check_backend_families(backend_registry());
}

}  // namespace parvelin
