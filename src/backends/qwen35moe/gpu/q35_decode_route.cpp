// The front of a decode token: the embedding with the first layer's norm, and for each layer its
// token mixer, post-attention norm, shared expert (second stream) and router top-k, handing the
// choice to the host when asked.
#include "backends/qwen35moe/gpu/q35_decode.h"
#include "backends/qwen35moe/gpu/q35_gpu_decode.h"

using namespace parvelin::qwen35moe;

namespace {

void record_profile(QwenGpuContext& ctx, const std::vector<hipEvent_t>& events, uint32_t layer) {
  if (ctx.profiling_token) (void)hipEventRecord(events[layer], ctx.main_stream);
}

// Post-attention residual and norm, then the shared expert on the second stream, ordered after
// the norm by an event and joined again by the layer's expert step.
bool residual_and_shared_expert(QwenGpuContext& ctx, const LayerWeights& w) {
  const int hidden = static_cast<int>(ctx.shape.embedding);
  return q35_hip_ok(ctx,
                    launch_q35_kernel_residual_rms_norm(
                        dim3(1), dim3(256), ctx.main_stream, ctx.residual_stream.get(),
                        ctx.scratch_b.get(), w.post_attention_norm,
                        ctx.normalized_hidden_state.get(), ctx.expert_q8_input.get(),
                        ctx.expert_q8_input_scales.get(), hidden, kDecodeNormEps),
                    "fused residual RMSNorm") &&
         q35_hip_ok(ctx, hipEventRecord(ctx.shared_input_ready, ctx.main_stream),
                    "recording shared-expert input") &&
         q35_hip_ok(ctx, hipStreamWaitEvent(ctx.shared_stream, ctx.shared_input_ready, 0),
                    "waiting for shared-expert input") &&
         q35_run_shared_expert(ctx, w, ctx.shared_stream) &&
         q35_hip_ok(ctx, hipEventRecord(ctx.shared_expert_done, ctx.shared_stream),
                    "recording shared-expert completion");
}

// Router logits from the Q8 router copy, the top-k ids and weights (and, with the direct table,
// the chosen experts' addresses), and the probabilities in place when the host wants them.
bool route(QwenGpuContext& ctx, uint32_t layer, const LayerWeights& w, bool affinities) {
  const QwenShape& s = ctx.shape;
  float* logits = ctx.scratch_a.get();
  if (!q35_check_catalog(ctx,
                         kernel_catalog_q8_0_matvec_dp4a(
                             ctx.catalog, ctx.main_stream, w.router_q8, ctx.expert_q8_input.get(),
                             ctx.expert_q8_input_scales.get(), logits,
                             static_cast<int32_t>(s.experts), static_cast<int32_t>(s.embedding)),
                         "Q8 router")) {
    return false;
  }
  const ExpertAddress* row = nullptr;
  ExpertAddress* addresses = nullptr;
  if (ctx.direct_table_set) {
    row = ctx.full_expert_table.get() + uint64_t{layer} * s.experts;
    addresses = ctx.expert_pointers.get();
  }
  if (!q35_hip_ok(ctx,
                  launch_q35_kernel_router_topk_decode(dim3(1), dim3(32), ctx.main_stream, logits,
                                                       ctx.selected_experts.get(),
                                                       ctx.selected_weights.get(), row, addresses),
                  "wave-parallel MoE routing")) {
    return false;
  }
  // The probabilities replace the logits only after the top-k has read them.
  return !affinities ||
         q35_hip_ok(
             ctx, launch_q35_kernel_router_affinities(dim3(1), dim3(256), ctx.main_stream, logits),
             "Qwen CAR router affinities");
}

bool hand_to_host(QwenGpuContext& ctx, int32_t* ids_out, float* affinities_out) {
  const QwenShape& s = ctx.shape;
  if (ids_out != nullptr && !q35_hip_ok(ctx,
                                        hipMemcpyAsync(ids_out, ctx.selected_experts.get(),
                                                       uint64_t{s.experts_used} * sizeof(int32_t),
                                                       hipMemcpyDeviceToHost, ctx.main_stream),
                                        "copy selected experts")) {
    return false;
  }
  if (affinities_out != nullptr &&
      !q35_hip_ok(
          ctx,
          hipMemcpyAsync(affinities_out, ctx.scratch_a.get(), uint64_t{s.experts} * sizeof(float),
                         hipMemcpyDeviceToHost, ctx.main_stream),
          "copy Qwen CAR router affinities")) {
    return false;
  }
  return q35_hip_ok(ctx, hipEventRecord(ctx.routing_done, ctx.main_stream),
                    "recording routed experts") &&
         q35_hip_ok(ctx, hipEventSynchronize(ctx.routing_done), "routing synchronization");
}

}  // namespace

extern "C" int32_t q35_gpu_embed(QwenGpuContext* ctx, uint32_t token, int32_t position) {
  return q35_entry(ctx, [&](QwenGpuContext& c) -> int32_t {
    if (position < 0 || token >= c.shape.vocab || !c.prepared || position >= c.context_tokens) {
      return q35_fail(c, "invalid token or position for Qwen decode");
    }
    const ResidentTensor* table = q35_require_resident(c, "token_embd.weight");
    if (table == nullptr) return -1;
    const ResidentTensor* norm = q35_require_resident(c, "blk.0.attn_norm.weight");
    if (norm == nullptr) return -1;
    c.head_input_ready = false;
    c.profiling_token = false;
    if (c.profile_token_start != nullptr &&
        hipEventRecord(c.profile_token_start, c.main_stream) == hipSuccess) {
      c.profiling_token = true;
    }
    const int32_t hidden = static_cast<int32_t>(c.shape.embedding);
    if (!q35_check_catalog(
            c,
            kernel_catalog_embedding_lookup_f16(
                c.catalog, c.main_stream, c.residual_stream.get(),
                reinterpret_cast<const uint16_t*>(table->device_copy.get()),
                static_cast<int32_t>(token), hidden, static_cast<int32_t>(c.shape.vocab)),
            "embedding lookup") ||
        !q35_hip_ok(c,
                    launch_q35_kernel_rms_norm_quantize_q8(
                        dim3(1), dim3(256), c.main_stream, c.residual_stream.get(),
                        reinterpret_cast<const float*>(norm->device_copy.get()),
                        c.normalized_hidden_state.get(), c.q8_input.get(), c.q8_input_scales.get(),
                        hidden, kDecodeNormEps),
                    "fused initial RMSNorm/Q8 quantization")) {
      return -1;
    }
    return 0;
  });
}

extern "C" int32_t q35_gpu_layer_route(QwenGpuContext* ctx, uint32_t layer, int32_t position,
                                       int32_t* ids_out, float* affinities_out) {
  return q35_entry(ctx, [&](QwenGpuContext& c) -> int32_t {
    // Without the direct table the host fetches the experts itself and must learn the ids.
    if (!c.prepared || layer >= c.shape.layers || position < 0 || position >= c.context_tokens ||
        (ids_out == nullptr && !c.direct_table_set)) {
      return q35_fail(c, "invalid Qwen layer route call");
    }
    // Every tensor of the layer is found before its first work is queued: a missing one leaves
    // the recurrent state and the caches as they were.
    LayerWeights w;
    if (!q35_find_layer_weights(c, layer, q35_layer_prefix(layer), w)) return -1;
    const bool mixed = c.shape.is_full_attention(layer)
                           ? q35_full_attention_mixer(c, layer, position, w)
                           : q35_deltanet_mixer(c, layer, w);
    if (!mixed || !residual_and_shared_expert(c, w) ||
        !route(c, layer, w, affinities_out != nullptr)) {
      return -1;
    }
    record_profile(c, c.profile_route_end, layer);
    if (ids_out == nullptr && affinities_out == nullptr) return 0;
    return hand_to_host(c, ids_out, affinities_out) ? 0 : -1;
  });
}
