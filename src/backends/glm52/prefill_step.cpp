// The chunk entry of the prefill. Until the batched GPU prefill exists, a chunk runs through
// the decode step one token at a time: the same logits and caches as decoding it.
#include "backends/glm52/forward_step.h"
#include "backends/glm52/native_api.h"

namespace parvelin::glm52 {

float* glm52_prefill(GlmNativeModel* model, const uint32_t* tokens, int32_t count, int32_t start,
                     const std::atomic<bool>* cancel_a, const std::atomic<bool>* cancel_b) {
  float* logits = nullptr;
  for (int32_t i = 0; i < count; ++i) {
    const bool stop = cancel_a != nullptr &&
                      (cancel_a->load(std::memory_order_relaxed) ||
                       (cancel_b != nullptr && cancel_b->load(std::memory_order_relaxed)));
    if (stop) return nullptr;
    logits = glm52_forward(model, tokens[i], start + i);
    if (logits == nullptr) return nullptr;
  }
  return logits;
}

}  // namespace parvelin::glm52
