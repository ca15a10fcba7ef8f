// The FFN half of a GLM-5.2 decode step on the device: the token's hidden state in and out, the
// dense MLP of the leading layers, the routed and shared experts of a MoE layer added to the
// hidden state, the per-layer trace and the logits.
#include <cmath>
#include <cstdio>
#include <vector>

#include "backends/glm52/gpu/glm_device_state.h"
#include "backends/glm52/gpu/glm_gpu.h"
#include "backends/glm52/settings_keys.h"
#include "backends/shared_gpu/context.h"
#include "backends/shared_gpu/launch.h"

namespace parvelin::glm52 {
namespace {

using shared_gpu::Family;
using shared_gpu::GpuContext;
using shared_gpu::launch_entry;

// The result of trace_vector_stats: the vector's L2 norm as a float, plus the double sum of
// squares it was taken from.
struct VectorStats {
  float l2 = 0.0f;
  double sum_squares = 0.0;
};

// Copies n floats back to the host with a blocking hipMemcpy and sums the squares in double, so
// callers must first wait for the stream that writes the vector.
VectorStats trace_vector_stats(const float* device, size_t n) {
  std::vector<float> host(n);
  hipMemcpy(host.data(), device, n * sizeof(float), hipMemcpyDeviceToHost);
  double sq = 0.0;
  for (float v : host) sq += double(v) * double(v);
  return {static_cast<float>(std::sqrt(sq)), sq};
}

// silu(gate . x) * (up . x), then down, from the FFN input into d_glm_o.
void gated_ffn(GpuContext* ctx, GlmDecodeBuffers& b, const DeviceWeight& gate,
               const DeviceWeight& up, const DeviceWeight& down, int32_t width) {
  // Both paths read the FFN input from the context's d_glm_ffn_in, not from the hidden state d_x.
  const float* x = ctx->d_glm_ffn_in;
  // The dp4a path needs the setting on and all three weights stored as type 8; if any one differs,
  // the F32-input matvec path runs for the whole FFN.
  const bool q8 = shared_gpu::setting_on(Family::Glm, kGlmDecodeQ8Dp4a) && gate.type == 8 &&
                  up.type == 8 && down.type == 8;
  if (q8) {
    // The input is quantised to int8 values with one float scale per 32 values, sized by ne; the
    // fused kernel that follows reads these rather than x.
    launch_entry(ctx, "quantize_f32_q8", kernel_catalog_quantize_f32_q8, ctx->stream, x,
                 b.d_input_q8, b.d_input_q8_scales, b.ne);
    shared_gpu::launch_q8_0_gate_up_silu_dp4a_mw_4(ctx, ctx->stream, gate.data, up.data,
                                                   b.d_input_q8, b.d_input_q8_scales,
                                                   b.d_glm_gate, width, b.ne);
    // The gated product in d_glm_gate is quantised again, over width values, into the same int8
    // and scale buffers. This is possible because stream order finishes the gate/up kernel before
    // the buffers are overwritten.
    launch_entry(ctx, "quantize_f32_q8", kernel_catalog_quantize_f32_q8, ctx->stream,
                 b.d_glm_gate, b.d_input_q8, b.d_input_q8_scales, width);
    shared_gpu::matvec_q8_dispatch(ctx, ctx->stream, down.data, down.type, b.d_glm_gate,
                                   b.d_input_q8, b.d_input_q8_scales, b.d_glm_o, b.ne, width);
    return;
  }
  // Gate and up each give width outputs from ne inputs; silu_mul then leaves silu(gate) * up in
  // d_glm_gate, which the down matvec turns back into ne values.
  shared_gpu::matvec_dispatch(ctx, ctx->stream, gate.data, gate.type, x, b.d_glm_gate, width, b.ne);
  shared_gpu::matvec_dispatch(ctx, ctx->stream, up.data, up.type, x, b.d_glm_up, width, b.ne);
  shared_gpu::launch_silu_mul(ctx, ctx->stream, b.d_glm_gate, b.d_glm_up, width);
  shared_gpu::matvec_dispatch(ctx, ctx->stream, down.data, down.type, b.d_glm_gate, b.d_glm_o,
                              b.ne, width);
}

// Adds v into the hidden state in place on the main stream, so it is ordered after whatever kernel
// produced v.
void add_to_hidden(GpuContext* ctx, GlmDecodeBuffers& b, const float* v) {
  launch_entry(ctx, "vec_add", kernel_catalog_vec_add, ctx->stream, b.d_x, b.d_x, v, b.ne);
}

}  // namespace

// Returns hipErrorInvalidValue before the upload; otherwise the async copy's status, so the host
// buffer must stay valid until the stream reaches it.
int g52_gpu_set_hidden(GlmGpuContext* ctx, const float* host) {
  GlmDecodeBuffers* b = glm_state(ctx);
  if (b == nullptr) return static_cast<int>(hipErrorInvalidValue);
  // A new hidden state puts glm_idx_last_pos back to -1, the value the upload starts it at.
  ctx->glm_idx_last_pos = -1;
  return static_cast<int>(hipMemcpyAsync(b->d_x, host, size_t(b->ne) * sizeof(float),
                                         hipMemcpyHostToDevice, ctx->stream));
}

int g52_gpu_get_hidden(GlmGpuContext* ctx, float* host) {
  GlmDecodeBuffers* b = glm_state(ctx);
  if (b == nullptr) return static_cast<int>(hipErrorInvalidValue);
  // Waits for the main stream so that queued kernels have written d_glm_ffn_in before the blocking
  // copy reads it.
  hipStreamSynchronize(ctx->stream);
  return static_cast<int>(hipMemcpy(host, ctx->d_glm_ffn_in, size_t(b->ne) * sizeof(float),
                                    hipMemcpyDeviceToHost));
}

void g52_gpu_glm_dense_mlp(GlmGpuContext* ctx, int32_t layer) {
  GlmDecodeBuffers* b = glm_state(ctx);
  // Out-of-range layers and a missing state return silently with nothing queued.
  if (b == nullptr || layer < 0 || layer >= b->n_decode_layers) return;
  const GlmDeviceLayer& d = b->layers[size_t(layer)];
  // The dense MLP runs at dense_ffn width and its output is added straight into d_x.
  gated_ffn(ctx, *b, d.gate, d.up, d.down, b->dense_ffn);
  add_to_hidden(ctx, *b, b->d_glm_o);
}

void g52_gpu_glm_moe(GlmGpuContext* ctx, int32_t layer) {
  GlmDecodeBuffers* b = glm_state(ctx);
  if (b == nullptr || layer < 0 || layer >= b->n_decode_layers) return;
  // With the skip-experts setting present, nothing is added, neither routed nor shared.
  if (shared_gpu::setting_lookup(Family::Glm, kGlmSkipExperts) != nullptr) return;
  // A model without a shared expert (a count of 0) adds the routed output alone.
  if (b->n_shared == 0 || shared_gpu::setting_lookup(Family::Glm, kGlmSkipShared) != nullptr) {
    // d_ffn_out is expected to hold the routed-expert sum already; it is added without being
    // recomputed.
    add_to_hidden(ctx, *b, ctx->d_ffn_out);
    return;
  }
  const GlmDeviceLayer& d = b->layers[size_t(layer)];
  // The shared experts run as one gated FFN of width n_shared, which is why the gate and up
  // buffers are sized to at least n_shared.
  gated_ffn(ctx, *b, d.shared_gate, d.shared_up, d.shared_down, b->n_shared);
  // Under the reference setting, norms are printed only for layer index leading_dense, the layer
  // right after the leading dense ones. The stream wait lets both vectors be read on the host.
  if (layer == b->leading_dense && shared_gpu::setting_lookup(Family::Glm, kGlmRef) != nullptr) {
    hipStreamSynchronize(ctx->stream);
    std::fprintf(stderr, "GLM GPU MoE L%d: |routed(d_ffn_out)|=%.4f |shared|=%.4f\n", layer,
                 double(trace_vector_stats(ctx->d_ffn_out, size_t(b->ne)).l2),
                 double(trace_vector_stats(b->d_glm_o, size_t(b->ne)).l2));
  }
  // The routed sum is added first and the shared output second; both go into d_x.
  add_to_hidden(ctx, *b, ctx->d_ffn_out);
  add_to_hidden(ctx, *b, b->d_glm_o);
}

void g52_gpu_residual_add(GlmGpuContext* ctx) {
  GlmDecodeBuffers* b = glm_state(ctx);
  // Also returns when either buffer was never allocated.
  if (b == nullptr || b->d_x == nullptr || ctx->d_ffn_out == nullptr) return;
  add_to_hidden(ctx, *b, ctx->d_ffn_out);
}

void g52_gpu_glm_trace(GlmGpuContext* ctx, int32_t layer, int32_t position) {
  GlmDecodeBuffers* b = glm_state(ctx);
  if (b == nullptr) return;
  const char* on = shared_gpu::setting_lookup(Family::Glm, kGlmTrace);
  // Tracing needs the setting present and nonzero; if a position filter is set, only that position
  // prints.
  if (on == nullptr || shared_gpu::setting_int(Family::Glm, kGlmTrace, 0) == 0) return;
  if (shared_gpu::setting_lookup(Family::Glm, kGlmTracePos) != nullptr &&
      shared_gpu::setting_int(Family::Glm, kGlmTracePos, 0) != position) {
    return;
  }
  hipStreamSynchronize(ctx->stream);
  std::vector<float> x(size_t(b->ne));
  if (hipMemcpy(x.data(), b->d_x, x.size() * sizeof(float), hipMemcpyDeviceToHost) !=
      hipSuccess) {
    return;
  }
  double sum = 0.0, sq = 0.0, weighted = 0.0;
  for (size_t i = 0; i < x.size(); ++i) {
    sum += x[i];
    sq += double(x[i]) * x[i];
    // The weights repeat every 251 entries, so x[0] and x[251] both get weight 1, and x[250] gets
    // 251.
    weighted += double(x[i]) * double(i % 251 + 1);
  }
  std::fprintf(stderr,
               "[glm-trace] pos=%d layer=%d sum=%.12g l2=%.12g weighted=%.12g v=%.9g,%.9g,%.9g,%.9g\n",
               position, layer, sum, std::sqrt(sq), weighted, double(x[0]), double(x[1]),
               double(x[2]), double(x[3]));
}

// Returns the pinned host buffer; the next call overwrites it.
float* g52_gpu_glm_logits(GlmGpuContext* ctx) {
  GlmDecodeBuffers* b = glm_state(ctx);
  if (b == nullptr) return nullptr;
  // The final RMS norm of d_x, with output_norm as its weight, goes into d_norm, which both head
  // paths read.
  shared_gpu::launch_rms_norm(ctx, ctx->stream, b->d_x, b->d_output_norm, b->d_norm, b->ne,
                              b->eps);
  const DeviceWeight& head = b->output_head;
  // The quantised path is taken only when the setting is on and the head is stored as type 8;
  // otherwise the plain matvec runs over vocab_size rows.
  if (shared_gpu::setting_on(Family::Glm, kGlmDecodeQ8Dp4a) && head.type == 8) {
    launch_entry(ctx, "quantize_f32_q8", kernel_catalog_quantize_f32_q8, ctx->stream, b->d_norm,
                 b->d_input_q8, b->d_input_q8_scales, b->ne);
    shared_gpu::matvec_q8_dispatch(ctx, ctx->stream, head.data, head.type, b->d_norm,
                                   b->d_input_q8, b->d_input_q8_scales, b->d_logits,
                                   b->vocab_size, b->ne);
  } else {
    shared_gpu::matvec_dispatch(ctx, ctx->stream, head.data, head.type, b->d_norm, b->d_logits,
                                b->vocab_size, b->ne);
  }
  hipMemcpyAsync(b->h_logits, b->d_logits, size_t(b->vocab_size) * sizeof(float),
                 hipMemcpyDeviceToHost, ctx->stream);
  // The wait makes the async download finish before the host pointer is returned.
  hipStreamSynchronize(ctx->stream);
  return b->h_logits;
}

}  // namespace parvelin::glm52
