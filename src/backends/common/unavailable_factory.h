// A factory whose model loading is not part of this build yet: it describes, reports and probes
// like the real backend, and refuses to load with an Unsupported error.
#pragma once

#include <string>

#include "engine/backend.h"

namespace parvelin {

// The HIP runtime version text of the toolchain the backends were built with.
std::string hip_build_text();

// Probes a device through the HIP runtime into the fixed record and converts its texts.
EngineResult<RuntimeProbe> probe_device(int32_t device_index, const std::string& failure_prefix);

class UnavailableFactory : public BackendFactory {
 public:
  UnavailableFactory(const BackendDescriptor& descriptor, std::string probe_failure_prefix)
      : descriptor_(descriptor), probe_failure_prefix_(std::move(probe_failure_prefix)) {}

  const BackendDescriptor& descriptor() const override { return descriptor_; }
  EngineResult<BackendBuildInfo> build_info() const override;
  EngineResult<RuntimeProbe> probe(int32_t device_index) const override;
  EngineResult<std::unique_ptr<Backend>> load(const std::string& model_path,
                                              const LoadSettings& settings) const override;

 private:
  const BackendDescriptor& descriptor_;
  std::string probe_failure_prefix_;
};

}  // namespace parvelin
