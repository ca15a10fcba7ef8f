#include "synth/tensor_plan.h"

#include <stdexcept>

namespace parvelin::synth {

TensorPlan& find_tensor(std::vector<TensorPlan>& tensors, const std::string& name,
                        std::string_view image) {
  for (TensorPlan& t : tensors) {
    if (t.name == name) return t;
  }
  throw std::runtime_error(std::string(image) + ": no tensor " + name);
}

void remove_tensor(std::vector<TensorPlan>& tensors, const std::string& name) {
  std::erase_if(tensors, [&](const TensorPlan& t) { return t.name == name; });
}

}  // namespace parvelin::synth
