// The shared expert of one decode token, on the stream it is given (the shared stream, while the
// main stream routes and runs the routed experts).
#include "backends/qwen35moe/gpu/q35_decode.h"

namespace parvelin::qwen35moe {

// Queues three steps in order on `stream`: gate/up, re-quantisation and down, followed by the
// scale, and leaves the result in ctx.shared_output. The `||` chain stops at the first launch or
// check that reports failure, so no later step is queued after a failed one.
bool q35_run_shared_expert(QwenGpuContext& ctx, const LayerWeights& w, hipStream_t stream) {
  const QwenShape& s = ctx.shape;
  const int hidden = static_cast<int>(s.embedding);
  const int width = static_cast<int>(s.shared_hidden);
  float* activation = ctx.scratch_b.get();
  // The gate/up kernel reads the Q8 input that the routed experts use and writes `width` floats
  // into scratch_b. The grid rounds shared_hidden up to whole groups of eight rows, so 1000 rows
  // give 125 blocks and 1001 give 126.
  if (!q35_hip_ok(ctx,
                  launch_q35_kernel_rocmfp4_gate_up<true>(
                      dim3((s.shared_hidden + 7) / 8), dim3(32, 8), stream, w.shared_gate,
                      w.shared_up, ctx.expert_q8_input.get(), ctx.expert_q8_input_scales.get(),
                      activation, width, hidden),
                  "ROCmFP4 shared-expert gate/up") ||
      !q35_check_catalog(
          ctx,
          kernel_catalog_quantize_f32_q8(ctx.catalog, stream, activation, ctx.q8_input.get(),
                                         ctx.q8_input_scales.get(), width),
          "quantize shared-expert activation") ||
      !q35_rocmfp4_matvec(ctx, stream, w.prefix + "ffn_down_shexp.weight", w.shared_down,
                          ctx.q8_input.get(), ctx.q8_input_scales.get(), ctx.shared_output.get(),
                          hidden, width)) {
    return false;
  }
  // This runs only after all three products were queued. In a single block, it scales the shared
  // output in place using the shared gate-input weights and the normalised hidden state.
  return q35_hip_ok(ctx,
                    launch_q35_kernel_shared_scale(
                        dim3(1), dim3(256), stream, ctx.shared_output.get(),
                        ctx.normalized_hidden_state.get(), w.shared_gate_input, hidden, 1),
                    "fused shared-expert scale");
}

}  // namespace parvelin::qwen35moe
