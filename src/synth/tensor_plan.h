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

// The number of values of a tensor with these dims.
uint64_t element_count(const std::vector<uint64_t>& dims);

// The spread of a weight matrix with |cols| columns that keeps its outputs near unit scale for
// unit-RMS inputs.
float matrix_spread(uint64_t cols);

// Appends tensors to a plan.
struct TensorPlanBuilder {
  std::vector<TensorPlan>& tensors;

  void add(std::string name, std::vector<uint64_t> dims, GgmlType type, float centre, float spread);
  // A rows x cols weight matrix with matrix_spread(cols), times |scale|.
  void matrix(std::string name, uint64_t rows, uint64_t cols, GgmlType type, float scale = 1.0f);
  // A norm's weight vector: values around one.
  void norm(std::string name, uint64_t n);
};

// The tensor called |name|; throws, naming |image|, when the plan has none.
TensorPlan& find_tensor(std::vector<TensorPlan>& tensors, const std::string& name,
                        std::string_view image);
void remove_tensor(std::vector<TensorPlan>& tensors, const std::string& name);

}  // namespace parvelin::synth
