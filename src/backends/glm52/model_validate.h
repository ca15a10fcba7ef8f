// The validation of a "glm-dsa" image that the model load runs after reading the
// hyper-parameters and before it sizes, copies or uploads anything from the image.
#pragma once

#include <string>

#include "backends/common/image_checks.h"
#include "backends/glm52/model_records.h"

namespace parvelin::glm52 {

// The first fault, as the text after "model: " of the load's one line; nothing when every
// hyper-parameter lies in its range and agrees with the tensors, every present tensor has the
// type and shape the backend computes with, and every expert-store row fits the kernels and
// the file. A missing tensor is left to the load's own line. `model` holds the common
// hyper-parameters, `arch` the "glm-dsa" ones.
backends::Refusal glm_image_refusal(GgufContext* gguf, const std::string& path,
                                    const backends::CommonShape& model, const GlmArchModel& arch);

}  // namespace parvelin::glm52
