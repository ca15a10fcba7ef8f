// The first uploaded weight of a loaded model that the batched prefill's projections do not
// take: the load then leaves every prompt to the decode step, whose matrix-vector kernels take
// more types.
#include <string>
#include <vector>

#include "backends/glm52/gpu/glm_device_state.h"
#include "backends/glm52/gpu/glm_prefill_gpu.h"
#include "storage/ggml_type.h"

namespace parvelin::glm52 {
namespace {

// Pairs a tensor's name suffix with the layer's device weight for the message.
struct NamedWeight {
  const char* name;
  const DeviceWeight* weight;
};

// Attention projections always; the indexer's three when present; then the dense MLP, or the
// shared expert when shared_gate is set.
std::vector<NamedWeight> projections(const GlmDeviceLayer& d) {
  std::vector<NamedWeight> out{{"attn_q_a.weight", &d.q_a},
                               {"attn_q_b.weight", &d.q_b},
                               {"attn_kv_a_mqa.weight", &d.kv_a},
                               {"attn_output.weight", &d.output}};
  if (d.indexer) {
    out.insert(out.end(), {{"indexer.attn_q_b.weight", &d.idx_q_b},
                           {"indexer.attn_k.weight", &d.idx_k},
                           {"indexer.proj.weight", &d.idx_proj}});
  }
  if (d.dense) {
    out.insert(out.end(), {{"ffn_gate.weight", &d.gate},
                           {"ffn_up.weight", &d.up},
                           {"ffn_down.weight", &d.down}});
  } else if (d.shared_gate) {
    out.insert(out.end(), {{"ffn_gate_shexp.weight", &d.shared_gate},
                           {"ffn_up_shexp.weight", &d.shared_up},
                           {"ffn_down_shexp.weight", &d.shared_down}});
  }
  return out;
}

}  // namespace

// Scans layers in order and names the first present weight whose type glm_prefill_projects
// rejects, as "tensor blk.<layer>.<name> is <type>"; empty when there is no state or no such
// weight.
std::string g52_gpu_glm_prefill_unrun_weight(GlmGpuContext* ctx) {
  const GlmDecodeBuffers* b = glm_state(ctx);
  if (b == nullptr) return {};
  for (size_t l = 0; l < b->layers.size(); ++l) {
    for (const NamedWeight& w : projections(b->layers[l])) {
      if (*w.weight && !glm_prefill_projects(w.weight->type)) {
        return "tensor blk." + std::to_string(l) + "." + w.name + " is " +
               ggml_type_name(static_cast<GgmlType>(w.weight->type));
      }
    }
  }
  return {};
}

}  // namespace parvelin::glm52
