// The synthetic image writers live in src/synth, where the demo program links them too; tests
// keep naming them from parvelin::testing.
#pragma once

#include "synth/glm_image.h"

namespace parvelin::testing {
using namespace parvelin::synth;

// Stores every tensor the GLM-5.2 load decodes to f32 on the host (norms, routers and their
// biases, the token embedding) as `type`. Q8_0 holds whole blocks of 32 values only, so a
// tensor of another length (a router bias of 16 experts) keeps its type.
inline void decoded_tensors_as(GlmImagePlan& plan, GgmlType type) {
  for (TensorPlan& t : plan.tensors) {
    const bool decoded = t.name.ends_with("norm.weight") || t.name.ends_with("k_norm.bias") ||
                         t.name.ends_with("exp_probs_b.bias") ||
                         t.name.ends_with("ffn_gate_inp.weight") || t.name == "token_embd.weight";
    if (decoded && (type != GgmlType::Q8_0 || element_count(t.dims) % 32 == 0)) t.type = type;
  }
}

}  // namespace parvelin::testing
