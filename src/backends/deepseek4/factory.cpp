/*
 * Defines two DeepSeek-4 backend descriptors and makes each available as a process-wide factory.
 * The two descriptors differ only in backend id, quantization profile and asset profile. Both
 * build the same factory class, whose probe and load forward straight to the DeepSeek-4 backend
 * functions. Load passes the factory's own descriptor along, so the loaded backend knows which of
 * the two entries chose it. Each accessor keeps its factory in a function-local static, which is
 * built on the first call and kept until exit.
 */
#include "backends/deepseek4/factory.h"

#include "backends/common/unavailable_factory.h"
#include "backends/deepseek4/ds4_backend.h"

namespace parvelin {
namespace {

// Lists GGUF version 3 and pack version 1 and asks for a compatibility record. The frequency file
// name is shared with the Q4_K entry.
const BackendDescriptor kMxfp4Tile16{
    .backend_id = "deepseek4-mxfp4-tile16-rocm",
    .model_family = "deepseek4",
    .architecture = "deepseek4",
    .quantization_profile = "deepseek4-mxfp4-tile16-runtime-v2",
    .gguf_versions = {3},
    .pack_versions = {1},
    .asset_profile = "deepseek4-mxfp4-tile16-runtime-v2",
    .display_name = "deepseek-v4",
    .frequency_file = "ds4flash.freq",
    .requires_compatibility_record = true,
};

// Matches the entry above in every field except the backend id and the two profile names.
const BackendDescriptor kQ4K{
    .backend_id = "deepseek4-q4-k-rocm",
    .model_family = "deepseek4",
    .architecture = "deepseek4",
    .quantization_profile = "deepseek4-q4-k-runtime-v1",
    .gguf_versions = {3},
    .pack_versions = {1},
    .asset_profile = "deepseek4-q4-k-runtime-v1",
    .display_name = "deepseek-v4",
    .frequency_file = "ds4flash.freq",
    .requires_compatibility_record = true,
};

// Describes and reports like every factory; probes and loads through the DeepSeek-4 driver. Both
// entries load through the same code: the image decides which expert layout it may use.
class Deepseek4Factory : public UnavailableFactory {
 public:
  explicit Deepseek4Factory(const BackendDescriptor& descriptor)
      : UnavailableFactory(descriptor, "DeepSeek backend runtime probe failed: ") {}
  EngineResult<RuntimeProbe> probe(int32_t device_index) const override {
    return deepseek4::probe_ds4_device(device_index);
  }
  EngineResult<std::unique_ptr<Backend>> load(const std::string& model_path,
                                              const LoadSettings& settings) const override {
    // The descriptor is passed on so the shared loader works from this entry's ids and profiles.
    return deepseek4::load_ds4_backend(descriptor(), model_path, settings);
  }
};

}  // namespace

const BackendFactory& deepseek4_mxfp4_tile16_factory() {
  // C++ builds a function-local static once, even if the first calls come from several threads at
  // the same time.
  static const Deepseek4Factory factory(kMxfp4Tile16);
  return factory;
}

const BackendFactory& deepseek4_q4k_factory() {
  static const Deepseek4Factory factory(kQ4K);
  return factory;
}

}  // namespace parvelin
