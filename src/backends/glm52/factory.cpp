#include "backends/glm52/factory.h"

#include "backends/common/unavailable_factory.h"
#include "backends/glm52/glm_backend.h"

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

// Describes and reports like every factory; probes and loads through the GLM driver.
class Glm52Factory : public UnavailableFactory {
 public:
  Glm52Factory() : UnavailableFactory(kGlm52, "GLM backend runtime probe failed: ") {}
  EngineResult<RuntimeProbe> probe(int32_t device_index) const override {
    return glm52::probe_glm_device(device_index);
  }
  EngineResult<std::unique_ptr<Backend>> load(const std::string& model_path,
                                              const LoadSettings& settings) const override {
    return glm52::load_glm_backend(descriptor(), model_path, settings);
  }
};

}  // namespace

const BackendFactory& glm52_factory() {
  static const Glm52Factory factory;
  return factory;
}

}  // namespace parvelin
