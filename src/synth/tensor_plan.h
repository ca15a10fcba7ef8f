// One tensor of a tiny image's editable plan, shared by the family image writers: a test can drop
// a tensor or change its stored type before the image is written.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "storage/ggml_type.h"

namespace parvelin::synth {

struct TensorPlan {
  std::string name;
  std::vector<uint64_t> dims;  // GGUF order: row length first
  GgmlType type;
  // Values: centre + spread * uniform(-1, 1), rounded to multiples of 1/1024 so that an F16
  // copy of an F32 tensor is exact.
  float centre = 0.0f;
  float spread = 0.0f;
};

// The tensor called |name|; throws, naming |image|, when the plan has none.
TensorPlan& find_tensor(std::vector<TensorPlan>& tensors, const std::string& name,
                        std::string_view image);
void remove_tensor(std::vector<TensorPlan>& tensors, const std::string& name);

}  // namespace parvelin::synth
