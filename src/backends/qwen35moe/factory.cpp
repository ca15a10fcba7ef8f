#include "backends/qwen35moe/factory.h"

#include "backends/common/unavailable_factory.h"
#include "backends/qwen35moe/runtime_probe.h"

namespace parvelin {
namespace {

const BackendDescriptor kQwen35Moe{
    .backend_id = "qwen35moe-rocmfp4-rocm",
    .model_family = "qwen35moe",
    .architecture = "qwen35moe",
    .quantization_profile = "qwen35moe-rocmfp4-runtime-v1",
    .gguf_versions = {3},
    .pack_versions = {1},
    .asset_profile = "qwen35moe-rocmfp4-runtime-v1",
    .display_name = "Qwen/Qwen3.6-35B-A3B",
    .frequency_file = "qwen35moe.freq",
    .requires_compatibility_record = false,
};

// The probe goes through the backend's own GPU host code, which checks the record size.
class QwenFactory : public UnavailableFactory {
 public:
  QwenFactory() : UnavailableFactory(kQwen35Moe, "Qwen runtime probe failed: ") {}
  EngineResult<RuntimeProbe> probe(int32_t device_index) const override {
    return qwen35moe::qwen_runtime_probe(device_index);
  }
};

}  // namespace

const BackendFactory& qwen35moe_factory() {
  static const QwenFactory factory;
  return factory;
}

}  // namespace parvelin
