#include "engine/backend_registry.h"

#include <algorithm>
#include <set>

#include "common/format.h"

namespace parvelin {
namespace {

bool shares_a_version(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b) {
  return std::any_of(a.begin(), a.end(), [&](uint32_t v) {
    return std::find(b.begin(), b.end(), v) != b.end();
  });
}

bool selectors_overlap(const BackendDescriptor& a, const BackendDescriptor& b) {
  return a.architecture == b.architecture && a.quantization_profile == b.quantization_profile &&
         shares_a_version(a.gguf_versions, b.gguf_versions) &&
         shares_a_version(a.pack_versions, b.pack_versions);
}

std::string no_backend_message(BackendRegistry registry, const GgufIdentity& identity) {
  std::string ids;
  for (const BackendFactory* factory : registry) {
    if (!ids.empty()) ids += ", ";
    ids += factory->descriptor().backend_id;
  }
  std::string pack = identity.pack_version
                         ? "Some(" + std::to_string(*identity.pack_version) + ")"
                         : std::string("None");
  return "no compiled PARVELIN backend supports architecture " +
         debug_quote(identity.architecture) + ", quantization " +
         debug_quote(identity.quantization_profile.value_or("<missing>")) + ", GGUF v" +
         std::to_string(identity.gguf_version) + ", pack " + pack +
         "; available backends: " + ids;
}

}  // namespace

EngineResult<void> validate_backend_registry(BackendRegistry registry) {
  if (registry.empty()) return engine_fail("backend registry is empty");
  std::set<std::string> ids;
  std::set<std::string> profiles;
  for (const BackendFactory* factory : registry) {
    const BackendDescriptor& d = factory->descriptor();
    if (d.backend_id.empty() || d.model_family.empty() || d.asset_profile.empty()) {
      return engine_fail("backend descriptor contains an empty identity");
    }
    if (!ids.insert(d.backend_id).second) {
      return engine_fail("backend registry repeats id " + d.backend_id);
    }
    if (!profiles.insert(d.asset_profile).second) {
      return engine_fail("backend registry repeats asset profile " + d.asset_profile);
    }
    if (d.gguf_versions.empty() || d.pack_versions.empty()) {
      return engine_fail("backend " + d.backend_id + " has an empty artifact version selector");
    }
  }
  for (size_t i = 0; i < registry.size(); ++i) {
    for (size_t j = i + 1; j < registry.size(); ++j) {
      const auto& a = registry[i]->descriptor();
      const auto& b = registry[j]->descriptor();
      if (selectors_overlap(a, b)) {
        return engine_fail("backend artifact selectors overlap: " + a.backend_id + " and " +
                           b.backend_id);
      }
    }
  }
  return {};
}

EngineResult<BackendSelection> select_backend(BackendRegistry registry, GgufIdentity identity) {
  if (auto valid = validate_backend_registry(registry); !valid) return unexpected(valid.error());
  const BackendFactory* chosen = nullptr;
  for (const BackendFactory* factory : registry) {
    if (!factory->descriptor().supports(identity)) continue;
    if (chosen) {
      return engine_fail("model ambiguously matches backends " +
                         chosen->descriptor().backend_id + " and " +
                         factory->descriptor().backend_id);
    }
    chosen = factory;
  }
  if (!chosen) return engine_fail(no_backend_message(registry, identity));

  auto build = chosen->build_info();
  if (!build) return unexpected(build.error());
  const BackendDescriptor& d = chosen->descriptor();
  if (build->backend_id != d.backend_id || build->model_family != d.model_family) {
    return engine_fail("backend registry identity " + d.backend_id + " / " + d.model_family +
                       " does not match build identity " + build->backend_id + " / " +
                       build->model_family);
  }
  return BackendSelection(std::move(identity), *chosen);
}

Result<void, std::string> check_backend_families(BackendRegistry registry) {
  if (auto valid = validate_backend_registry(registry); !valid) {
    return unexpected(valid.error().message);
  }
  for (const BackendFactory* factory : registry) {
    const BackendDescriptor& d = factory->descriptor();
    auto family = model::model_family_by_name(d.model_family);
    if (!family) {
      return unexpected("backend " + d.backend_id + " has no family behavior: " +
                        family.error().message());
    }
    const std::string family_arch((*family)->info().architecture);
    if (family_arch != d.architecture) {
      return unexpected("backend " + d.backend_id + " architecture " + d.architecture +
                        " disagrees with family " + d.model_family + " architecture " +
                        family_arch);
    }
  }
  for (const char* name : {"deepseek4", "glm52", "qwen35moe"}) {
    bool served = std::any_of(registry.begin(), registry.end(), [&](const BackendFactory* f) {
      return f->descriptor().model_family == name;
    });
    if (!served) return unexpected(std::string("family behavior ") + name +
                                   " has no execution backend");
  }
  return {};
}

Result<ResolvedBackend, std::string> resolve_backend(BackendRegistry registry,
                                                     GgufIdentity identity) {
  if (auto families = check_backend_families(registry); !families) {
    return unexpected(families.error());
  }
  auto selection = select_backend(registry, std::move(identity));
  if (!selection) return unexpected(selection.error().message);
  auto family = model::model_family_by_name(selection->descriptor().model_family);
  if (!family) return unexpected(family.error().message());
  return ResolvedBackend{std::move(*selection), **family};
}

}  // namespace parvelin
