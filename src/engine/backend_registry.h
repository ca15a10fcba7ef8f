// Registries of backend factories and the selection of the one backend that matches a model
// image. The compiled registry itself lives in src/backends.
#pragma once

#include <span>
#include <string>
#include <utility>

#include "engine/backend.h"
#include "model/model_family.h"

namespace parvelin {

using model::ModelFamily;

using BackendRegistry = std::span<const BackendFactory* const>;

// Pairs the image's identity with the registry entry chosen for it; the factory is held by
// pointer, so it must outlive the selection, and copies share it.
class BackendSelection {
 public:
  BackendSelection(GgufIdentity identity, const BackendFactory& factory)
      : identity_(std::move(identity)), factory_(&factory) {}

  const GgufIdentity& identity() const { return identity_; }
  const BackendFactory& factory() const { return *factory_; }
  // The descriptor, build info and probe all come from the factory; the selection itself stores
  // only the identity.
  const BackendDescriptor& descriptor() const { return factory_->descriptor(); }
  EngineResult<BackendBuildInfo> build_info() const { return factory_->build_info(); }
  EngineResult<RuntimeProbe> probe(int32_t device_index) const {
    return factory_->probe(device_index);
  }

 private:
  GgufIdentity identity_;
  const BackendFactory* factory_;
};

// `family` is a reference, so the ModelFamily it names must outlive this struct.
struct ResolvedBackend {
  BackendSelection selection;
  const ModelFamily& family;
};

EngineResult<void> validate_backend_registry(BackendRegistry registry);
EngineResult<BackendSelection> select_backend(BackendRegistry registry, GgufIdentity identity);
Result<void, std::string> check_backend_families(BackendRegistry registry);
Result<ResolvedBackend, std::string> resolve_backend(BackendRegistry registry,
                                                     GgufIdentity identity);

}  // namespace parvelin
