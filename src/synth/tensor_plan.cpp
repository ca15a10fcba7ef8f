/*
 * Helpers that build and edit a list of TensorPlan entries: the builder appends named tensors with
 * a value centre and spread, and find_tensor and remove_tensor look entries up by name or drop
 * them.
 */
#include "synth/tensor_plan.h"

#include <cmath>
#include <stdexcept>
#include <utility>

namespace parvelin::synth {

uint64_t element_count(const std::vector<uint64_t>& dims) {
  uint64_t n = 1;
  for (uint64_t d : dims) n *= d;
  return n;
}

// Shrinks with the square root of the column count, e.g. 256 columns give 1.6 / 16 = 0.1.
float matrix_spread(uint64_t cols) { return static_cast<float>(1.6 / std::sqrt(cols)); }

void TensorPlanBuilder::add(std::string name, std::vector<uint64_t> dims, GgmlType type,
                            float centre, float spread) {
  tensors.push_back({std::move(name), std::move(dims), type, centre, spread});
}

void TensorPlanBuilder::matrix(std::string name, uint64_t rows, uint64_t cols, GgmlType type,
                               float scale) {
  // Dims are stored as {cols, rows}, with the row length first.
  add(std::move(name), {cols, rows}, type, 0.0f, scale * matrix_spread(cols));
}

void TensorPlanBuilder::norm(std::string name, uint64_t n) {
  add(std::move(name), {n}, GgmlType::F32, 1.0f, 0.25f);
}

TensorPlan& find_tensor(std::vector<TensorPlan>& tensors, const std::string& name,
                        std::string_view image) {
  for (TensorPlan& t : tensors) {
    if (t.name == name) return t;
  }
  throw std::runtime_error(std::string(image) + ": no tensor " + name);
}

void remove_tensor(std::vector<TensorPlan>& tensors, const std::string& name) {
  // Drops every tensor of that name; an absent name changes nothing.
  std::erase_if(tensors, [&](const TensorPlan& t) { return t.name == name; });
}

}  // namespace parvelin::synth
