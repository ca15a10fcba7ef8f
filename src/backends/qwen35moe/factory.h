#pragma once

#include "engine/backend.h"

namespace parvelin {

const BackendFactory& qwen35moe_factory();

}  // namespace parvelin
