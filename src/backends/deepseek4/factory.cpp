#include "backends/deepseek4/factory.h"

#include "backends/common/unavailable_factory.h"

namespace parvelin {
namespace {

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

constexpr const char* kProbeFailure = "DeepSeek backend runtime probe failed: ";

}  // namespace

const BackendFactory& deepseek4_mxfp4_tile16_factory() {
  static const UnavailableFactory factory(kMxfp4Tile16, kProbeFailure);
  return factory;
}

const BackendFactory& deepseek4_q4k_factory() {
  static const UnavailableFactory factory(kQ4K, kProbeFailure);
  return factory;
}

}  // namespace parvelin
