// The back of a decode token: one layer's routed experts joined with its shared expert into the
// residual stream and the next norm, and the LM head with the logits copy.
#include <algorithm>

#include "backends/qwen35moe/gpu/q35_decode.h"
#include "backends/qwen35moe/gpu/q35_gpu_decode.h"

using namespace parvelin::qwen35moe;

namespace {

// `q35_is_plain_rocmfp4` returns false for this name, so the LM head always uses the fast kernel.
constexpr const char* kLmHead = "output.weight.rocmfp4_fast";

// Indexes the event vector by layer, so it needs one event per layer whenever profiling is on. A
// failed record is ignored and does not fail the token.
void record_profile(QwenGpuContext& ctx, const std::vector<hipEvent_t>& events, uint32_t layer) {
  if (ctx.profiling_token) (void)hipEventRecord(events[layer], ctx.main_stream);
}

// Both expert kernels, the join with the shared stream and the fused residual norm.
bool run_experts(QwenGpuContext& ctx, uint32_t layer, uint64_t gate_bytes, uint64_t up_bytes,
                 const float* next_norm) {
  const QwenShape& s = ctx.shape;
  const int hidden = static_cast<int>(s.embedding);
  const int width = static_cast<int>(s.expert_hidden);
  // The gate/up kernel uses one grid row per selected expert, with (expert_hidden + 63) / 64
  // blocks in each; expert_hidden 512 gives 8. Thanks to `||`, the down kernel is never queued
  // when gate/up fails. The down kernel reads the Q8 intermediate written by gate/up and leaves
  // the routed sum in `scratch_a`.
  if (!q35_hip_ok(ctx,
                  launch_q35_kernel_rocmfp4_expert_gate_up<true>(
                      dim3((s.expert_hidden + 63) / 64, s.experts_used), dim3(32, 4),
                      ctx.main_stream, ctx.expert_pointers.get(), ctx.expert_q8_input.get(),
                      ctx.expert_q8_input_scales.get(), ctx.selected_weights.get(),
                      ctx.expert_q8_intermediate.get(), ctx.expert_q8_intermediate_scales.get(),
                      width, hidden, gate_bytes),
                  "ROCmFP4 expert gate/up") ||
      !q35_hip_ok(ctx,
                  launch_q35_kernel_rocmfp4_expert_down<true>(
                      dim3(32, 8), dim3(32, 4), ctx.main_stream, ctx.expert_pointers.get(),
                      ctx.expert_q8_intermediate.get(), ctx.expert_q8_intermediate_scales.get(),
                      ctx.scratch_a.get(), hidden, width, gate_bytes + up_bytes),
                  "ROCmFP4 expert down")) {
    return false;
  }
  record_profile(ctx, ctx.profile_experts_end, layer);
  // The main stream waits for the shared-expert event recorded on the second stream. Only then
  // does the three-way residual add `scratch_a` and `shared_output` into the residual stream,
  // normalize with `next_norm`, and quantize into `q8_input` for the next consumer.
  return q35_hip_ok(ctx, hipStreamWaitEvent(ctx.main_stream, ctx.shared_expert_done, 0),
                    "waiting for shared-expert completion") &&
         q35_hip_ok(ctx,
                    launch_q35_kernel_residual3_rms_norm(
                        dim3(1), dim3(256), ctx.main_stream, ctx.residual_stream.get(),
                        ctx.scratch_a.get(), ctx.shared_output.get(), next_norm,
                        ctx.normalized_hidden_state.get(), ctx.q8_input.get(),
                        ctx.q8_input_scales.get(), hidden, kDecodeNormEps),
                    "fused expert residual RMSNorm");
}

// After a failed expert step the queued work is drained; a failing drain replaces the message.
int32_t drain_after_failure(QwenGpuContext& ctx) {
  // Both streams are synchronized before either status is checked, so neither is left running. An
  // error on the main stream takes precedence over one on the shared stream. When both succeed,
  // the message from the failed step stays in place.
  const hipError_t main = hipStreamSynchronize(ctx.main_stream);
  const hipError_t shared = hipStreamSynchronize(ctx.shared_stream);
  if (main != hipSuccess) return q35_set_hip_error(ctx, "expert synchronization", main);
  if (shared != hipSuccess) return q35_set_hip_error(ctx, "shared-expert synchronization", shared);
  return -1;
}

}  // namespace

extern "C" int32_t q35_gpu_layer_experts(QwenGpuContext* ctx, uint32_t layer, void* const* experts,
                                         const float* weights, uint64_t gate_bytes,
                                         uint64_t up_bytes) {
  return q35_entry(ctx, [&](QwenGpuContext& c) -> int32_t {
    const QwenShape& s = c.shape;
    // `experts` may be null only with the direct table set; in that case the routing kernel has
    // already written the chosen addresses into `expert_pointers`.
    if (!c.prepared || layer >= s.layers || gate_bytes == 0 || up_bytes == 0 ||
        (experts == nullptr && !c.direct_table_set)) {
      return q35_fail(c, "invalid Qwen expert call");
    }
    const bool last = layer + 1 == s.layers;
    // The next norm is found before any work is queued. After the last layer this is
    // `output_norm`, so the fused norm produces the LM head input.
    const ResidentTensor* norm =
        q35_require_resident(c, last ? std::string("output_norm.weight")
                                     : q35_layer_prefix(layer + 1) + "attn_norm.weight");
    if (norm == nullptr) return -1;
    // Copies `experts_used` addresses on the main stream, which orders the copy before the expert
    // kernels that read them.
    if (experts != nullptr &&
        !q35_hip_ok(c,
                    hipMemcpyAsync(c.expert_pointers.get(), experts,
                                   uint64_t{s.experts_used} * sizeof(ExpertAddress),
                                   hipMemcpyHostToDevice, c.main_stream),
                    "copy expert pointers")) {
      return -1;
    }
    // With null `weights`, the router's top-k weights already in `selected_weights` are used
    // unchanged.
    if (weights != nullptr) {
      // Staged so that the caller may reuse its array as soon as this returns.
      c.car_weights_host.assign(weights, weights + s.experts_used);
      if (!q35_hip_ok(c,
                      hipMemcpyAsync(c.selected_weights.get(), c.car_weights_host.data(),
                                     uint64_t{s.experts_used} * sizeof(float),
                                     hipMemcpyHostToDevice, c.main_stream),
                      "copy Qwen CAR expert weights")) {
        return -1;
      }
    }
    if (!run_experts(c, layer, gate_bytes, up_bytes,
                     reinterpret_cast<const float*>(norm->device_copy.get()))) {
      return drain_after_failure(c);
    }
    record_profile(c, c.profile_finish_end, layer);
    // The last layer has already applied the output norm for the LM head.
    if (last) c.head_input_ready = true;
    return 0;
  });
}

extern "C" int32_t q35_gpu_logits(QwenGpuContext* ctx, float* logits_out, int32_t vocab) {
  return q35_entry(ctx, [&](QwenGpuContext& c) -> int32_t {
    const QwenShape& s = c.shape;
    // `vocab` must equal the shape's vocabulary exactly. A negative value is rejected before the
    // unsigned comparison.
    if (logits_out == nullptr || vocab < 0 || static_cast<uint32_t>(vocab) != s.vocab ||
        !c.prepared) {
      return q35_fail(c, "invalid Qwen logits call");
    }
    const auto head = c.resident_tensors.find(kLmHead);
    if (head == c.resident_tensors.end()) return q35_fail(c, "missing ROCmFP4 FAST LM head");
    const int hidden = static_cast<int>(s.embedding);
    // `q35_gpu_embed` clears this flag and only the last layer's expert step sets it. Without that
    // step, the head normalizes and quantizes the residual stream itself.
    if (!c.head_input_ready) {
      const ResidentTensor* norm = q35_require_resident(c, "output_norm.weight");
      if (norm == nullptr) return -1;
      if (!q35_hip_ok(c,
                      launch_q35_kernel_rms_norm_quantize_q8(
                          dim3(1), dim3(256), c.main_stream, c.residual_stream.get(),
                          reinterpret_cast<const float*>(norm->device_copy.get()),
                          c.normalized_hidden_state.get(), c.q8_input.get(),
                          c.q8_input_scales.get(), hidden, kDecodeNormEps),
                      "fused LM-head RMSNorm/Q8 quantization")) {
        return -1;
      }
      c.head_input_ready = true;
    }
    // `vocab` rows by `hidden` columns into the device `logits` buffer.
    if (!q35_rocmfp4_matvec(c, c.main_stream, kLmHead, head->second.device_copy.get(),
                            c.q8_input.get(), c.q8_input_scales.get(), c.logits.get(), vocab,
                            hidden)) {
      return -1;
    }
    if (c.profiling_token) (void)hipEventRecord(c.profile_head_done, c.main_stream);
    // The copy is asynchronous; the synchronize two steps later is what guarantees `logits_out` is
    // filled when 0 is returned.
    if (!q35_hip_ok(c,
                    hipMemcpyAsync(logits_out, c.logits.get(), uint64_t{s.vocab} * sizeof(float),
                                   hipMemcpyDeviceToHost, c.main_stream),
                    "copy logits")) {
      return -1;
    }
    if (c.profiling_token) (void)hipEventRecord(c.profile_copy_done, c.main_stream);
    if (!q35_hip_ok(c, hipStreamSynchronize(c.main_stream), "logits synchronization")) return -1;
    // Runs after the synchronize, so every profiling event of the token has completed.
    q35_add_decode_profile(c);
    return 0;
  });
}
