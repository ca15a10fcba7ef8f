// The MXFP4 branch of the staged experts of one decode step, installed in the GPU context by the
// upload.
#pragma once

#include "backends/shared_gpu/expert_bridge.h"

namespace parvelin::deepseek4 {

// Weights already in d_expert_weights, addresses in d_expert_ptrs: quantises the expert input,
// runs gate/up, quantises the intermediates and sums the down products into d_ffn_out. 0, or -1
// when the runtime reports a launch error.
int ds4_mxfp4_staged_experts(shared_gpu::GpuContext& ctx, const shared_gpu::StagedExperts& step);

}  // namespace parvelin::deepseek4
