#include "backends/qwen35moe/factory.h"

#include "backends/common/unavailable_factory.h"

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

}  // namespace

const BackendFactory& qwen35moe_factory() {
  static const UnavailableFactory factory(kQwen35Moe, "Qwen runtime probe failed: ");
  return factory;
}

}  // namespace parvelin
