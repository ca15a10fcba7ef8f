// Which model files a compiled backend accepts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "settings/model_identity.h"

namespace parvelin::settings {

struct ArtifactSelector {
  std::string architecture;
  std::string quantization_profile;
  std::vector<uint32_t> gguf_versions;
  std::vector<uint32_t> pack_versions;

  // Exact byte matches of architecture and quantization profile, and both versions listed. A
  // model without a quantization profile or a pack version matches no selector.
  bool matches(const GgufIdentity& identity) const;
};

}  // namespace parvelin::settings
