#include "backends/qwen35moe/factory.h"

#include "backends/common/unavailable_factory.h"
#include "backends/qwen35moe/qwen_backend.h"
#include "backends/qwen35moe/runtime_probe.h"
#include "backends/qwen35moe/test_entry.h"

namespace parvelin {
namespace qwen35moe {

QwenConfiguredFactory::QwenConfiguredFactory(QwenBackendConfig config)
    : UnavailableFactory(qwen_descriptor(), "Qwen runtime probe failed: "),
      config_(std::move(config)) {}

// The probe goes through the backend's own GPU host code, which checks the record size.
EngineResult<RuntimeProbe> QwenConfiguredFactory::probe(int32_t device_index) const {
  return qwen_runtime_probe(device_index, config_.gpu->probe);
}

EngineResult<std::unique_ptr<Backend>> QwenConfiguredFactory::load(
    const std::string& model_path, const LoadSettings& settings) const {
  return load_qwen_backend(model_path, settings, config_);
}

}  // namespace qwen35moe

const BackendFactory& qwen35moe_factory() {
  static const qwen35moe::QwenConfiguredFactory factory{qwen35moe::QwenBackendConfig{}};
  return factory;
}

}  // namespace parvelin
