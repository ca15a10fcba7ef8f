// The static registry of compiled backends and the selection of the one backend that matches a
// model image.
#pragma once

#include <span>
#include <string>
#include <utility>

#include "engine/backend.h"
#include "model/model_family.h"

namespace parvelin {

using model::ModelFamily;

using BackendRegistry = std::span<const BackendFactory* const>;

// The four compiled entries: DeepSeek-4 with MXFP4 tile16 experts, DeepSeek-4 with Q4_K experts,
// GLM-5.2, Qwen3.5-MoE.
BackendRegistry backend_registry();

class BackendSelection {
 public:
  BackendSelection(GgufIdentity identity, const BackendFactory& factory)
      : identity_(std::move(identity)), factory_(&factory) {}

  const GgufIdentity& identity() const { return identity_; }
  const BackendFactory& factory() const { return *factory_; }
  const BackendDescriptor& descriptor() const { return factory_->descriptor(); }
  EngineResult<BackendBuildInfo> build_info() const { return factory_->build_info(); }
  EngineResult<RuntimeProbe> probe(int32_t device_index) const {
    return factory_->probe(device_index);
  }

 private:
  GgufIdentity identity_;
  const BackendFactory* factory_;
};

struct ResolvedBackend {
  BackendSelection selection;
  const ModelFamily& family;
};

EngineResult<void> validate_backend_registry(BackendRegistry registry);
EngineResult<BackendSelection> select_backend(BackendRegistry registry, GgufIdentity identity);
Result<void, std::string> check_backend_families(BackendRegistry registry);
Result<ResolvedBackend, std::string> resolve_backend(BackendRegistry registry,
                                                     GgufIdentity identity);

inline Result<void, std::string> check_backend_families() {
  return check_backend_families(backend_registry());
}
inline Result<ResolvedBackend, std::string> resolve_backend(GgufIdentity identity) {
  return resolve_backend(backend_registry(), std::move(identity));
}

}  // namespace parvelin
