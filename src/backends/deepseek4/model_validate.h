// The validation of a "deepseek4" image that the model load runs after reading the
// hyper-parameters and before it sizes, copies or uploads anything from the image. Each layer's
// tensors are checked by the layer load itself, before each copy.
#pragma once

#include <string>

#include "backends/common/image_checks.h"
#include "backends/deepseek4/hyper_parameters.h"

namespace parvelin::deepseek4 {

// The first fault, as the text after "model: " of the load's one line; nothing when every
// hyper-parameter lies in its range and agrees with the global tensors, every hash layer's table
// names experts of the layer, and the expert store holds a row for every layer that fits the
// kernels and the file. A missing tensor is left to the load's own line.
backends::Refusal ds4_image_refusal(GgufContext* gguf, const std::string& path,
                                    const backends::CommonShape& c, const Ds4HyperParameters& h);

}  // namespace parvelin::deepseek4
