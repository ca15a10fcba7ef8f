// The per-token decode step of GLM-5.2: embedding, every decode layer on the GPU, host routing
// of each MoE layer, routed experts from the expert cache or direct reads, logits.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "backends/glm52/model_records.h"
#include "runtime/runtime_error.h"

namespace parvelin::glm52 {

// The host logits (owned by the GPU context, valid until its next call), or null after the
// step's diagnostics.
float* glm52_forward(GlmNativeModel* model, uint32_t token, int32_t position);

// The token's embedding row as f32; false (with a line for a bad type or token) otherwise.
bool glm_embed(const GlmNativeModel& model, uint32_t token, float* out);

// Leases the experts and returns their device addresses in id order; the leases stay held by
// the runtime.
runtime::RuntimeResult<void> glm_acquire_experts(runtime::ExpertRuntime& runtime, int32_t layer,
                                                 std::span<const int32_t> ids,
                                                 uint64_t* addresses);

// Releases every lease the runtime holds after the main stream has drained, unless disarmed.
class GlmLeaseGuard {
 public:
  GlmLeaseGuard(GlmGpuContext* ctx, runtime::ExpertRuntime* runtime)
      : ctx_(ctx), runtime_(runtime) {}
  ~GlmLeaseGuard();
  GlmLeaseGuard(const GlmLeaseGuard&) = delete;
  GlmLeaseGuard& operator=(const GlmLeaseGuard&) = delete;
  void disarm() { armed_ = false; }

 private:
  GlmGpuContext* ctx_;
  runtime::ExpertRuntime* runtime_;
  bool armed_ = true;
};

// The GGML type ids the system knows, or -1.
int32_t check_ggml_type(int32_t id);
double glm_now_seconds();

}  // namespace parvelin::glm52
