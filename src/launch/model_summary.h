// What the selected backend and its model family expect of an image, for the compatibility check.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "engine/backend.h"
#include "model/model_family.h"

namespace parvelin::launch {

// Views into the static tables of the backend descriptor and the model family.
struct ModelSummary {
  std::string_view display_name;
  std::string_view architecture;
  std::string_view metadata_prefix;
  std::vector<std::string_view> special_tokens;
  uint32_t leading_dense_layers = 0;
};

inline ModelSummary describe_model(const model::ModelFamily& family,
                                   const BackendDescriptor& descriptor) {
  return {descriptor.display_name, descriptor.architecture, family.metadata_prefix(),
          family.special_tokens(), family.leading_dense_layers()};
}

}  // namespace parvelin::launch
