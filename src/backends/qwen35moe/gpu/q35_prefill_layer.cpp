// One layer of a batched prefill up to its routing: the token mixer, the post-attention norm,
// the shared expert (on the second stream for large batches) and the router's top-k per token.
#include <string>

#include "backends/qwen35moe/gpu/q35_decode.h"
#include "backends/qwen35moe/gpu/q35_prefill.h"
#include "backends/qwen35moe/gpu/q35_prefill_mixers.h"
#include "backends/qwen35moe/gpu/q35_sizes.h"

namespace parvelin::qwen35moe {
namespace {

// Runs one layer of a batched prefill as far as its routing. The residual is normalized and
// quantized, mixed by full attention or by the DeltaNet mixer depending on the layer, then
// normalized again into the buffers the shared expert and the router read. A large batch starts
// its shared expert on the second stream behind an event before routing, so it overlaps the router
// and the routed experts, which wait for its done event; a small batch runs it on the main stream
// after routing. Routing leaves probabilities in scratch D and each token's top-k ids and weights
// in the selected-experts buffers, where the partial route call and the routed experts find them.
const float* resident_floats(QwenGpuContext& ctx, const std::string& name) {
  const ResidentTensor* t = q35_require_resident(ctx, name);
  return t != nullptr ? reinterpret_cast<const float*>(t->device_copy.get()) : nullptr;
}

// Per token RMSNorm x weight of the residual, into "prefill normalized state" and its Q8 form.
bool norm_residual(QwenGpuContext& ctx, const std::string& weight_name, int n) {
  const float* weight = resident_floats(ctx, weight_name);
  if (weight == nullptr) return false;
  PrefillBuffers& b = ctx.prefill;
  // One block of 256 threads per token normalizes with kDecodeNormEps and writes both the float
  // and the Q8 form in one kernel.
  return q35_hip_ok(
      ctx,
      launch_q35_kernel_rms_norm_quant_q8_batch(
          dim3(static_cast<uint32_t>(n)), dim3(256), ctx.main_stream, b.residual.get(), weight,
          b.normalized.get(), b.q8_input.get(), b.q8_scales.get(),
          static_cast<int>(ctx.shape.embedding), n, kDecodeNormEps),
      "fused batched RMSNorm/Q8 quantization");
}

// Router probabilities of every token in scratch D, then the top-k ids and weights.
bool route(QwenGpuContext& ctx, const std::string& prefix, int n) {
  const QwenShape& s = ctx.shape;
  PrefillBuffers& b = ctx.prefill;
  // The tensor name also labels a failure of the router product.
  const std::string name = prefix + "ffn_gate_inp.weight";
  const ResidentTensor* router = q35_require_resident(ctx, name);
  if (router == nullptr) return false;
  const auto tokens = static_cast<uint32_t>(n);
  // The router reads the float normalized state, not its Q8 form, giving experts scores per token;
  // the softmax then works in place in scratch D.
  return q35_check_catalog(
             ctx,
             kernel_catalog_f16_matvec_batch(
                 ctx.catalog, ctx.main_stream,
                 reinterpret_cast<const uint16_t*>(router->device_copy.get()), b.normalized.get(),
                 b.scratch_d.get(), static_cast<int32_t>(s.experts),
                 static_cast<int32_t>(s.embedding), n),
             name) &&
         q35_hip_ok(ctx,
                    launch_q35_kernel_router_softmax_batch(dim3(tokens), dim3(256), ctx.main_stream,
                                                           b.scratch_d.get(), n),
                    "batched MoE router softmax") &&
         q35_hip_ok(ctx,
                    launch_q35_kernel_router_topk_batch(
                        dim3((tokens + 3) / 4), dim3(32, 4), ctx.main_stream,
                        b.selected_experts.get(), b.selected_weights.get(), b.scratch_d.get(), n),
                    "batched MoE top-k");
}

// The shared expert of a large batch runs on the second stream, ordered after the norm that
// produced its input; the routed experts join it again before the residual.
bool start_shared_expert_on_side(QwenGpuContext& ctx, const std::string& prefix, int n) {
  // The event marks the end of the post-attention norm on the main stream, so the shared stream
  // starts only after its input exists.
  if (!q35_hip_ok(ctx, hipEventRecord(ctx.shared_input_ready, ctx.main_stream),
                  "starting batched shared expert") ||
      !q35_hip_ok(ctx, hipStreamWaitEvent(ctx.shared_stream, ctx.shared_input_ready, 0),
                  "starting batched shared expert")) {
    return false;
  }
  // The done event is what the tiled experts' reduction waits for.
  return q35_run_batched_shared_expert(ctx, ctx.shared_stream, prefix, n) &&
         q35_hip_ok(ctx, hipEventRecord(ctx.shared_expert_done, ctx.shared_stream),
                    "recording batched shared expert");
}

}  // namespace

bool q35_run_batched_shared_expert(QwenGpuContext& ctx, hipStream_t stream,
                                   const std::string& prefix, int n) {
  const QwenShape& s = ctx.shape;
  PrefillBuffers& b = ctx.prefill;
  const int hidden = static_cast<int>(s.embedding);
  const int width = static_cast<int>(s.shared_hidden);
  // Gate goes to scratch A and up to scratch B, the SiLU product stays in scratch A, and its Q8
  // form goes to separate shared buffers, so the shared expert never writes the Q8 input buffers
  // that the routed experts read.
  if (!q35_rocmfp4_matmul_batch(ctx, stream, prefix + "ffn_gate_shexp.weight", b.q8_input.get(),
                                b.q8_scales.get(), b.scratch_a.get(), width, hidden, n) ||
      !q35_rocmfp4_matmul_batch(ctx, stream, prefix + "ffn_up_shexp.weight", b.q8_input.get(),
                                b.q8_scales.get(), b.scratch_b.get(), width, hidden, n) ||
      !q35_check_catalog(ctx,
                         kernel_catalog_silu_mul_batch(ctx.catalog, stream, b.scratch_a.get(),
                                                       b.scratch_b.get(), width, n),
                         "batched shared-expert SiLU") ||
      !q35_check_catalog(
          ctx,
          kernel_catalog_quantize_q8_batch(ctx.catalog, stream, b.scratch_a.get(),
                                           b.shared_q8.get(), b.shared_q8_scales.get(), width, n),
          "batched Q8 stream quantization") ||
      !q35_rocmfp4_matmul_batch(ctx, stream, prefix + "ffn_down_shexp.weight", b.shared_q8.get(),
                                b.shared_q8_scales.get(), b.shared_output.get(), hidden, width,
                                n)) {
    return false;
  }
  // The shared output is scaled per token, using the normalized state and this layer's shared
  // gate.
  const ResidentTensor* gate = q35_require_resident(ctx, prefix + "ffn_gate_inp_shexp.weight");
  if (gate == nullptr) return false;
  return q35_hip_ok(ctx,
                    launch_q35_kernel_shared_scale(
                        dim3(static_cast<uint32_t>(n)), dim3(256), stream, b.shared_output.get(),
                        b.normalized.get(),
                        reinterpret_cast<const uint16_t*>(gate->device_copy.get()), hidden, n),
                    "batched fused shared-expert scale");
}

bool q35_prefill_layer(QwenGpuContext& ctx, uint32_t layer, int32_t position, int32_t n) {
  const std::string prefix = q35_layer_prefix(layer);
  if (!norm_residual(ctx, prefix + "attn_norm.weight", n)) return false;
  // The layer's shape decides between the attention mixer, which also takes the position, and the
  // DeltaNet mixer.
  const bool mixed = ctx.shape.is_full_attention(layer)
                         ? q35_prefill_attention_mixer(ctx, layer, prefix, position, n)
                         : q35_prefill_deltanet_mixer(ctx, layer, prefix, n);
  // Each mark closes its phase only after the main stream finishes it.
  if (!mixed || !q35_prefill_profile_mark(ctx, kAttentionPhase) ||
      !norm_residual(ctx, prefix + "post_attention_norm.weight", n) ||
      !q35_prefill_profile_mark(ctx, kFfnNormPhase)) {
    return false;
  }
  const bool side = n >= kPrefillBatchThreshold;
  if (side && !start_shared_expert_on_side(ctx, prefix, n)) return false;
  if (!route(ctx, prefix, n)) return false;
  // On the main stream, after routing, this finishes before the per-pair experts overwrite the Q8
  // input.
  if (!side && !q35_run_batched_shared_expert(ctx, ctx.main_stream, prefix, n)) return false;
  // The mark waits only for the main stream, so for a large batch the shared expert's time on the
  // second stream is not included.
  return q35_prefill_profile_mark(ctx, kRouterSharedPhase);
}

}  // namespace parvelin::qwen35moe
