// The GLM-5.2 model behind the backend interface: typed errors with fixed texts, the causal
// position, argument checks and the backend's own settings installed around every native call.
#pragma once

#include <memory>
#include <string>

#include "engine/backend.h"

namespace parvelin::glm52 {

EngineResult<std::unique_ptr<Backend>> load_glm_backend(const BackendDescriptor& descriptor,
                                                        const std::string& model_path,
                                                        const LoadSettings& settings);

EngineResult<RuntimeProbe> probe_glm_device(int32_t device_index);

}  // namespace parvelin::glm52
