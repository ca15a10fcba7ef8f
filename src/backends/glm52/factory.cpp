#include "backends/glm52/factory.h"

#include "backends/common/unavailable_factory.h"

namespace parvelin {
namespace {

const BackendDescriptor kGlm52{
    .backend_id = "glm52-q2-k-rocm",
    .model_family = "glm52",
    .architecture = "glm-dsa",
    .quantization_profile = "glm52-q2-k-runtime-v1",
    .gguf_versions = {3},
    .pack_versions = {1},
    .asset_profile = "glm52-q2-k-runtime-v1",
    .display_name = "glm-5.2",
    .frequency_file = "glm52.freq",
    .requires_compatibility_record = false,
};

}  // namespace

const BackendFactory& glm52_factory() {
  static const UnavailableFactory factory(kGlm52, "GLM backend runtime probe failed: ");
  return factory;
}

}  // namespace parvelin
