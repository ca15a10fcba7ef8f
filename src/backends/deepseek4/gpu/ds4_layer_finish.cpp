// The small routines around the decode layer: stream initialisation from the embedding, the
// host's wait for a layer's router scores, the close of a layer after its routed experts, and
// the output head that collapses the streams into logits (stream weights on the host by
// default, or on the GPU).
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "backends/deepseek4/gpu/ds4_device_state.h"
#include "backends/deepseek4/gpu/ds4_upload.h"
#include "backends/deepseek4/settings_keys.h"
#include "backends/shared_gpu/launch.h"
#include "kernels/hyper_connection_layout.h"

namespace parvelin::deepseek4 {
namespace {

using shared_gpu::Family;
using shared_gpu::launch_entry;

constexpr size_t kHostStreamValues = 16384;
constexpr size_t kHostHiddenValues = 4096;

// Two branches so exp only sees a non-positive argument: for a = -100 the second branch computes
// exp(-100) / (1 + exp(-100)), where 1 / (1 + exp(100)) would overflow exp to infinity first.
float logistic(float a) {
  if (a >= 0.0f) return 1.0f / (1.0f + std::exp(-a));
  const float e = std::exp(a);
  return e / (1.0f + e);
}

// The output head's stream weights on the host, then their weighted sum into d_ds4_h.
bool host_collapse(Ds4GpuContext* ctx, Ds4DecodeState& s) {
  const size_t hc_dim = size_t(s.hc_dim), ne = size_t(s.n_embd);
  // Shapes over either bound return false, and ds4_gpu_logits then returns null; host_scratch is
  // read as kHostStreamValues stream floats followed by kHostHiddenValues hidden floats.
  if (hc_dim > kHostStreamValues || ne > kHostHiddenValues) return false;
  float* streams = s.host_scratch.data();
  float* hidden = streams + kHostStreamValues;
  hipMemcpyAsync(streams, s.d_hc, hc_dim * sizeof(float), hipMemcpyDeviceToHost, ctx->stream);
  // The weights below are computed on the host from this copy, so the stream must drain before the
  // loop reads it.
  hipStreamSynchronize(ctx->stream);
  // One RMS over all hc_dim values together, summed in double, with eps added to the mean square:
  // r = sqrt(mean(x^2) + eps), and each weight is logistic(scale x (x / r) . fn_i + base_i) plus
  // the floor.
  double squares = 0.0;
  for (size_t j = 0; j < hc_dim; ++j) squares += double(streams[j]) * double(streams[j]);
  const float mean = float(squares / double(hc_dim)) + s.eps;
  const float r = std::sqrt(mean);
  float w[kernels::kHcMaxStreams] = {};
  for (int32_t i = 0; i < s.hc_mult; ++i) {
    const float* f = s.host_output_hc_fn + size_t(i) * hc_dim;
    float t = 0.0f;
    for (size_t j = 0; j < hc_dim; ++j) t += (1.0f / r) * streams[j] * f[j];
    const float a = t * s.host_output_hc_scale + s.host_output_hc_base[i];
    w[i] = logistic(a) + kernels::kHcOutputWeightFloor;
  }
  // Streams are stream-major: value k of stream i is streams[i x ne + k], so with ne = 4096, value
  // 5 of stream 2 is streams[8197].
  for (size_t k = 0; k < ne; ++k) {
    float y = 0.0f;
    for (int32_t i = 0; i < s.hc_mult; ++i) y += w[i] * streams[size_t(i) * ne + k];
    hidden[k] = y;
  }
  // Queued on the context stream ahead of the caller's rms_norm, which reads d_ds4_h in stream
  // order.
  hipMemcpyAsync(ctx->d_ds4_h, hidden, ne * sizeof(float), hipMemcpyHostToDevice, ctx->stream);
  return true;
}

}  // namespace
}  // namespace parvelin::deepseek4

using namespace parvelin::deepseek4;
namespace shared_gpu = parvelin::shared_gpu;

void ds4_gpu_hc_init(Ds4GpuContext* ctx, const float* embedding) {
  Ds4DecodeState* s = ds4_state(ctx);
  if (s == nullptr || embedding == nullptr) return;
  // Only the first n_embd floats of d_hc receive the embedding; the hc_init kernel reads and
  // writes the same buffer to fill the hc_mult streams from them.
  hipMemcpyAsync(s->d_hc, embedding, size_t(s->n_embd) * sizeof(float), hipMemcpyHostToDevice,
                 ctx->stream);
  launch_entry(ctx, "hc_init", kernel_catalog_hc_init, ctx->stream, s->d_hc,
               static_cast<const float*>(s->d_hc), s->n_embd, s->hc_mult);
}

const float* ds4_gpu_router_scores(Ds4GpuContext* ctx) {
  Ds4DecodeState* s = ds4_state(ctx);
  // A refused layer yields null, so the caller must not read h_router after a refusal.
  if (s == nullptr || !ctx->ds4_ready || s->layer_refused) return nullptr;
  // Blocks the host until ds4_layer_event completes, so the pinned h_router holds this layer's
  // scores when returned.
  hipEventSynchronize(ctx->ds4_layer_event);
  return s->h_router;
}

void ds4_gpu_layer_finish(Ds4GpuContext* ctx, int32_t) {
  Ds4DecodeState* state = ds4_state(ctx);
  if (state == nullptr || !ctx->ds4_ready) return;
  Ds4DecodeState& s = *state;
  // The shared expert's work is on another event; the main stream waits on it before d_shared_down
  // is read, and the flag is cleared so the wait is queued once.
  if (ctx->ds4_decode_shared_pending) {
    hipStreamWaitEvent(ctx->stream, ctx->shared_event, 0);
    ctx->ds4_decode_shared_pending = false;
  }
  // With the skip-routed setting the routed output is zeroed, so only the shared expert's output
  // reaches the streams.
  if (shared_gpu::setting_on(Family::Ds4, kDs4SkipRouted)) {
    hipMemsetAsync(ctx->d_ffn_out, 0, size_t(s.n_embd) * sizeof(float), ctx->stream);
  }
  launch_entry(ctx, "vec_add", kernel_catalog_vec_add, ctx->stream, ctx->d_ffn_out,
               static_cast<const float*>(ctx->d_ffn_out), static_cast<const float*>(s.d_shared_down),
               s.n_embd);
  // hc_post reads the second and third groups of hc_mult values of d_split, e.g. d_split + 4 and
  // d_split + 8 for hc_mult = 4, and writes the mixed streams into d_hc_next.
  launch_entry(ctx, "hc_post", kernel_catalog_hc_post, ctx->stream, s.d_hc_next,
               static_cast<const float*>(ctx->d_ffn_out), static_cast<const float*>(s.d_hc),
               static_cast<const float*>(s.d_split + s.hc_mult),
               static_cast<const float*>(s.d_split + 2 * s.hc_mult), s.n_embd, s.hc_mult);
  // After the swap the next layer reads the new streams from d_hc, and the old buffer becomes the
  // next post-mix target.
  std::swap(s.d_hc, s.d_hc_next);
}

float* ds4_gpu_logits(Ds4GpuContext* ctx, const Ds4NativeModel* model) {
  Ds4DecodeState* state = ds4_state(ctx);
  if (state == nullptr || model == nullptr || !ctx->ds4_ready) return nullptr;
  Ds4DecodeState& s = *state;
  // "serial" picks the serial kernel; text parsing to a nonzero integer, e.g. "1", picks the
  // parallel one; unset, "0" or non-numeric text such as "abc" (strtol gives 0) takes the host
  // path.
  const char* path = shared_gpu::setting_lookup(Family::Ds4, kDs4GpuLogits);
  const bool serial = path != nullptr && std::strcmp(path, "serial") == 0;
  const bool on_gpu = path != nullptr && (serial || std::strtol(path, nullptr, 10) != 0);
  if (on_gpu) {
    launch_entry(ctx, serial ? "output_hc_weights_serial" : "output_hc_weights_parallel",
                 serial ? kernel_catalog_output_hc_weights_serial
                        : kernel_catalog_output_hc_weights_parallel,
                 ctx->stream, s.d_mix, static_cast<const float*>(s.d_hc),
                 static_cast<const float*>(s.output_hc_fn),
                 static_cast<const float*>(s.output_hc_scale),
                 static_cast<const float*>(s.output_hc_base), s.n_embd, s.hc_mult, s.eps);
    launch_entry(ctx, "hc_wsum", kernel_catalog_hc_wsum, ctx->stream, ctx->d_ds4_h,
                 static_cast<const float*>(s.d_hc), static_cast<const float*>(s.d_mix), s.n_embd,
                 s.hc_mult);
  } else if (!host_collapse(ctx, s)) {
    return nullptr;
  }
  // Both paths leave the collapsed vector in d_ds4_h, normalised in place here.
  launch_entry(ctx, "rms_norm", kernel_catalog_rms_norm, ctx->stream,
               static_cast<const float*>(ctx->d_ds4_h), static_cast<const float*>(s.output_norm),
               ctx->d_ds4_h, s.n_embd, s.eps);
  shared_gpu::matvec_dispatch(ctx, ctx->stream, s.output.data, s.output.type, ctx->d_ds4_h,
                              s.d_logits, s.vocab_size, s.n_embd);
  hipMemcpyAsync(s.h_logits, s.d_logits, size_t(s.vocab_size) * sizeof(float),
                 hipMemcpyDeviceToHost, ctx->stream);
  // The host waits for the logits copy, so h_logits is complete on return and is rewritten by the
  // next call.
  hipStreamSynchronize(ctx->stream);
  return s.h_logits;
}
