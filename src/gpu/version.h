// The HIP runtime version the GPU code is built against, as text ("6.2.0").
#pragma once

#include <string>

#include "gpu/hip.h"

namespace parvelin::gpu {

inline std::string hip_version_text() {
  return std::to_string(HIP_VERSION_MAJOR) + "." + std::to_string(HIP_VERSION_MINOR) + "." +
         std::to_string(HIP_VERSION_PATCH);
}

}  // namespace parvelin::gpu
