/*
 * Declares the accessor that returns the GLM backend factory.
 */
#pragma once

#include "engine/backend.h"

namespace parvelin {

const BackendFactory& glm52_factory();

}  // namespace parvelin
