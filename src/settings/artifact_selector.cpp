#include "settings/artifact_selector.h"

#include <algorithm>

namespace parvelin::settings {

bool ArtifactSelector::matches(const GgufIdentity& identity) const {
  auto listed = [](const std::vector<uint32_t>& list, uint32_t v) {
    return std::find(list.begin(), list.end(), v) != list.end();
  };
  return identity.architecture == architecture &&
         identity.quantization_profile == quantization_profile &&
         listed(gguf_versions, identity.gguf_version) && identity.pack_version &&
         listed(pack_versions, *identity.pack_version);
}

}  // namespace parvelin::settings
