// The per-token decode step of DeepSeek-4: the embedding into the hyper-connection streams, every
// layer's attention half and router on the GPU, hash or top-k routing on the host, the routed
// experts from the expert cache or direct reads, and the logits.
#pragma once

#include <array>
#include <cstdint>

#include "backends/deepseek4/model_records.h"

namespace parvelin::deepseek4 {

// The host logits (owned by the GPU context, valid until its next call), or null.
float* ds4_forward(Ds4NativeModel* model, int32_t token, int32_t position);

inline constexpr int32_t kDs4MaxRoute = 16;

// The experts of one token in one layer and their weights.
struct Ds4Route {
  std::array<int32_t, kDs4MaxRoute> ids{};
  std::array<float, kDs4MaxRoute> weights{};
  int32_t n = 0;
  bool normalised = false;  // weights already scaled to the routed scale
};

// Hash layers take the token's row of the token-id table and scaled weights; other layers the
// top-k of the biased scores with the unbiased scores as weights (not yet scaled). False for an
// id outside the expert range.
bool ds4_route_token(const Ds4NativeModel& m, const Ds4Layer& layer, int32_t l, int32_t token,
                     const float* scores, Ds4Route& r);
// Weights x routed_scale / max(their sum, 2^-14).
void ds4_scale_route(Ds4Route& r, float routed_scale);

// The token's embedding row as f32; false for a negative or out-of-range token or an
// embedding type other than F32, F16, Q8_0 and Q4_K.
bool ds4_embed_token(const Ds4NativeModel& model, int32_t token, float* out);

// Releases every lease the runtime holds after the main stream has drained, unless disarmed.
class Ds4LeaseGuard {
 public:
  Ds4LeaseGuard(Ds4GpuContext* ctx, runtime::ExpertRuntime* runtime)
      : ctx_(ctx), runtime_(runtime) {}
  ~Ds4LeaseGuard();
  Ds4LeaseGuard(const Ds4LeaseGuard&) = delete;
  Ds4LeaseGuard& operator=(const Ds4LeaseGuard&) = delete;
  void disarm() { armed_ = false; }

 private:
  Ds4GpuContext* ctx_;
  runtime::ExpertRuntime* runtime_;
  bool armed_ = true;
};

}  // namespace parvelin::deepseek4
