// The MXFP4 branch of the staged experts of one decode step: the four expert-kernel launches on
// the context's main stream.
#include "backends/deepseek4/gpu/ds4_staged_experts.h"

#include "backends/deepseek4/gpu/ds4_experts.h"

namespace parvelin::deepseek4 {

int ds4_mxfp4_staged_experts(shared_gpu::GpuContext& ctx, const shared_gpu::StagedExperts& s) {
  launch_ds4_mxfp4_quantize_q8(ctx.stream, ctx.d_mxfp4_input_q8, ctx.d_mxfp4_input_scales,
                               ctx.d_ds4_h, s.n_embd, 1);
  launch_ds4_mxfp4_gate_up_decode(ctx.stream, ctx.d_gate, ctx.d_expert_ptrs, ctx.d_mxfp4_input_q8,
                                  ctx.d_mxfp4_input_scales, ctx.d_expert_weights, s.gate_bytes,
                                  s.n_embd, s.n_ff, s.count, ctx.swiglu_clamp);
  launch_ds4_mxfp4_quantize_q8(ctx.stream, ctx.d_mxfp4_mid_q8, ctx.d_mxfp4_mid_scales, ctx.d_gate,
                               s.n_ff, s.count);
  launch_ds4_mxfp4_down_decode_sum(ctx.stream, ctx.d_ffn_out, ctx.d_expert_ptrs,
                                   ctx.d_mxfp4_mid_q8, ctx.d_mxfp4_mid_scales,
                                   s.gate_bytes + s.up_bytes, s.n_ff, s.n_embd, s.count);
  return hipGetLastError() == hipSuccess ? 0 : -1;
}

}  // namespace parvelin::deepseek4
