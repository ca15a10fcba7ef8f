// The DeepSeek-4 model behind the backend interface (the shared native adapter with the
// DeepSeek texts, the prefill fallback and the logical prefix reset).
#pragma once

#include <memory>
#include <string>

#include "engine/backend.h"

namespace parvelin::deepseek4 {

EngineResult<std::unique_ptr<Backend>> load_ds4_backend(const BackendDescriptor& descriptor,
                                                        const std::string& model_path,
                                                        const LoadSettings& settings);

EngineResult<RuntimeProbe> probe_ds4_device(int32_t device_index);

}  // namespace parvelin::deepseek4
