// The flat prefill entries: the whole prefill when every expert is resident, and the partial
// protocol that hands each layer's routing to the host and takes the layer's expert addresses
// back.
#include <cstdint>
#include <cstring>

#include "backends/qwen35moe/gpu/q35_decode.h"
#include "backends/qwen35moe/gpu/q35_gpu_prefill.h"
#include "backends/qwen35moe/gpu/q35_prefill.h"
#include "backends/qwen35moe/gpu/q35_sizes.h"

using namespace parvelin::qwen35moe;

namespace {

// After a failed layer the queued work is drained; a failing wait replaces the layer's message.
int32_t drain_failed_prefill(QwenGpuContext& ctx) {
  // C entry points for batched prefill, each run through q35_entry. The full path is for a context
  // whose expert address table is already set: every layer runs its mixer and routing, then its
  // routed experts from that table's row for the layer. The partial protocol lets the host supply
  // expert addresses per layer: begin once, then for each layer in order a route call that copies
  // the chosen experts back, optional miss-slab allocation and uploads, and a layer call that
  // takes the addresses and finishes the experts, and finally end after the last layer.
  // partial_active, partial_layer_routed, partial_next_layer, partial_tokens and partial_position
  // enforce that order and reject calls out of turn.
  ctx.prefill_profile.on = false;
  // Both streams are drained because a large batch's shared expert runs on the shared stream.
  if (hipError_t e = hipStreamSynchronize(ctx.main_stream); e != hipSuccess) {
    return q35_set_hip_error(ctx, "draining failed Qwen prefill", e);
  }
  if (hipError_t e = hipStreamSynchronize(ctx.shared_stream); e != hipSuccess) {
    return q35_set_hip_error(ctx, "draining failed Qwen prefill", e);
  }
  // A successful drain keeps the message the failing layer already set.
  return -1;
}

bool is_vocab(const QwenGpuContext& ctx, int32_t vocab) {
  // Negative counts are rejected before the cast, where they would wrap to a large unsigned value.
  return vocab >= 0 && static_cast<uint32_t>(vocab) == ctx.shape.vocab;
}

int32_t full_prefill(QwenGpuContext& c, const uint32_t* tokens, int32_t n, int32_t position,
                     uint64_t gate_bytes, uint64_t up_bytes, float* out, int32_t vocab) {
  // The full path needs the direct table set and no partial prefill in progress, and both expert
  // byte sizes nonzero.
  if (!c.prepared || !c.direct_table_set || !is_vocab(c, vocab) || out == nullptr ||
      gate_bytes == 0 || up_bytes == 0 || c.partial_active) {
    return q35_fail(c, "invalid Qwen batched prefill call");
  }
  if (q35_prefill_begin(c, tokens, n, position) != 0) return -1;
  for (uint32_t l = 0; l < c.shape.layers; ++l) {
    // Each layer owns experts consecutive entries of the device table.
    const ExpertAddress* row = c.full_expert_table.get() + uint64_t{l} * c.shape.experts;
    // Only failures after begin drain the streams; a failed begin has already returned.
    if (!q35_prefill_layer(c, l, position, n) ||
        !q35_prefill_routed_experts(c, n, gate_bytes, up_bytes, row)) {
      return drain_failed_prefill(c);
    }
  }
  return q35_prefill_end(c, n, out, vocab);
}

int32_t partial_begin(QwenGpuContext& c, const uint32_t* tokens, int32_t n, int32_t position) {
  // The partial protocol is refused while a direct table is set or another partial prefill is
  // active.
  if (!c.prepared || c.direct_table_set || c.partial_active) {
    return q35_fail(c, "invalid or repeated partial Qwen prefill begin");
  }
  if (q35_prefill_begin(c, tokens, n, position) != 0) return -1;
  // From here every partial call must match these tokens and this position, starting at layer 0.
  c.partial_active = true;
  c.partial_layer_routed = false;
  c.partial_tokens = n;
  c.partial_position = position;
  c.partial_next_layer = 0;
  return 0;
}

int32_t partial_route(QwenGpuContext& c, uint32_t layer, int32_t position, int32_t n,
                      int32_t* ids_out, float* weights_out, float* probabilities_out) {
  // Weights and probabilities come as a pair or not at all, and each layer may be routed once, in
  // order, with the same position and token count as begin.
  if (!c.prepared || !c.partial_active || ids_out == nullptr || c.partial_layer_routed ||
      (weights_out == nullptr) != (probabilities_out == nullptr) ||
      layer != static_cast<uint32_t>(c.partial_next_layer) || position != c.partial_position ||
      n != c.partial_tokens) {
    return q35_fail(c, "invalid partial Qwen prefill layer route");
  }
  if (!q35_prefill_layer(c, layer, position, n)) return -1;
  const QwenShape& s = c.shape;
  PrefillBuffers& b = c.prefill;
  // Each token has experts_used choices of 4 bytes: n=10 and experts_used=8 give 320 bytes.
  const uint64_t choice_bytes = uint64_t(n) * s.experts_used * 4;
  if (!q35_hip_ok(c,
                  hipMemcpyAsync(ids_out, b.selected_experts.get(), choice_bytes,
                                 hipMemcpyDeviceToHost, c.main_stream),
                  "copying batched selected experts")) {
    return -1;
  }
  // The probabilities are the router softmax left in scratch D, n times experts floats, larger
  // than the top-k copies.
  if (weights_out != nullptr &&
      (!q35_hip_ok(c,
                   hipMemcpyAsync(weights_out, b.selected_weights.get(), choice_bytes,
                                  hipMemcpyDeviceToHost, c.main_stream),
                   "copying batched Qwen router values") ||
       !q35_hip_ok(c,
                   hipMemcpyAsync(probabilities_out, b.scratch_d.get(), uint64_t(n) * s.experts * 4,
                                  hipMemcpyDeviceToHost, c.main_stream),
                   "copying batched Qwen router values"))) {
    return -1;
  }
  // The event wait makes the host arrays complete when this returns, since the copies above are
  // only queued.
  if (!q35_hip_ok(c, hipEventRecord(c.routing_done, c.main_stream),
                  "recording batched routed experts") ||
      !q35_hip_ok(c, hipEventSynchronize(c.routing_done), "batched routing synchronization")) {
    return -1;
  }
  // Until the layer call clears this, the layer cannot be routed again and miss uploads are
  // accepted.
  c.partial_layer_routed = true;
  return 0;
}

int32_t miss_slab(QwenGpuContext& c, int32_t slots, uint64_t slot_bytes) {
  // A slab holds at most one slot per expert, and during a partial prefill it may only be sized
  // after the current layer is routed.
  if (!c.prepared || slots <= 0 || static_cast<uint32_t>(slots) > c.shape.experts ||
      slot_bytes == 0 || (c.partial_active && !c.partial_layer_routed)) {
    return q35_fail(c, "invalid Qwen prefill miss-slab allocation");
  }
  // A slab with at least the requested slots and the same slot size is kept, so a smaller request
  // never reallocates.
  if (c.miss_slab && c.miss_slab_slots >= slots && c.miss_slab_slot_bytes == slot_bytes) return 0;
  const auto count = static_cast<uint64_t>(slots);
  // Checks that slots x slot_bytes fits in 64 bits before multiplying.
  if (slot_bytes > UINT64_MAX / count) return q35_fail(c, "Qwen prefill miss slab size overflow");
  // Queued uploads or expert kernels may still read the old slab, so the stream is drained before
  // it is freed.
  if (!q35_hip_ok(c, hipStreamSynchronize(c.main_stream),
                  "synchronizing before Qwen miss-slab resize")) {
    return -1;
  }
  // The fields are cleared before the allocation, so a failed hipMalloc leaves no slab rather than
  // a stale size.
  c.miss_slab.reset();
  c.miss_slab_slots = 0;
  c.miss_slab_slot_bytes = 0;
  void* pointer = nullptr;
  if (hipError_t e = hipMalloc(&pointer, count * slot_bytes); e != hipSuccess) {
    return q35_set_hip_error(c, "allocating Qwen prefill miss slab", e);
  }
  c.miss_slab.reset(static_cast<uint8_t*>(pointer));
  c.miss_slab_slots = slots;
  c.miss_slab_slot_bytes = slot_bytes;
  return 0;
}

void* miss_upload(QwenGpuContext& c, int32_t slot, const void* source, uint64_t bytes) {
  // Uploads are accepted only between a layer's route and its finish, into an existing slot, and
  // must be exactly one slot in size.
  if (!c.prepared || !c.partial_active || !c.partial_layer_routed || slot < 0 ||
      source == nullptr || !c.miss_slab || slot >= c.miss_slab_slots ||
      bytes != c.miss_slab_slot_bytes) {
    q35_fail(c, "invalid Qwen prefill miss-slab upload");
    return nullptr;
  }
  // Slot i starts i x slot_bytes into the slab.
  uint8_t* address = c.miss_slab.get() + static_cast<uint64_t>(slot) * bytes;
  // hipMemcpyDefault lets HIP infer the copy's direction; the copy is queued on the main stream,
  // ahead of the expert kernels that read it.
  if (!q35_hip_ok(c, hipMemcpyAsync(address, source, bytes, hipMemcpyDefault, c.main_stream),
                  "uploading Qwen prefill expert miss")) {
    return nullptr;
  }
  // The returned device address is what the caller can place in the layer's expert table.
  return address;
}

int32_t partial_layer(QwenGpuContext& c, uint32_t layer, int32_t n, uint64_t gate_bytes,
                      uint64_t up_bytes, void* const* table, const int32_t* frozen_ids,
                      const float* frozen_weights) {
  // Frozen ids and weights come as a pair or not at all; the layer must be the one just routed.
  if (!c.prepared || !c.partial_active || !c.partial_layer_routed ||
      layer != static_cast<uint32_t>(c.partial_next_layer) || table == nullptr || gate_bytes == 0 ||
      up_bytes == 0 || n != c.partial_tokens ||
      (frozen_ids == nullptr) != (frozen_weights == nullptr)) {
    return q35_fail(c, "invalid partial Qwen prefill layer finish");
  }
  const QwenShape& s = c.shape;
  PrefillBuffers& b = c.prefill;
  // Frozen routing replaces the GPU's own top-k choices for this layer before the experts run.
  if (frozen_ids != nullptr) {
    // Staged, so that the caller may reuse its arrays as soon as this returns.
    const size_t pairs = static_cast<size_t>(n) * s.experts_used;
    c.frozen_ids_host.assign(frozen_ids, frozen_ids + pairs);
    c.frozen_weights_host.assign(frozen_weights, frozen_weights + pairs);
    if (!q35_hip_ok(c,
                    hipMemcpyAsync(b.selected_experts.get(), c.frozen_ids_host.data(), pairs * 4,
                                   hipMemcpyHostToDevice, c.main_stream),
                    "uploading frozen Qwen prefill routing") ||
        !q35_hip_ok(c,
                    hipMemcpyAsync(b.selected_weights.get(), c.frozen_weights_host.data(),
                                   pairs * 4, hipMemcpyHostToDevice, c.main_stream),
                    "uploading frozen Qwen prefill routing")) {
      return -1;
    }
  }
  // The caller's table is copied into a context-owned host buffer before its upload, so the queued
  // copy reads that buffer and not the caller's array.
  std::memcpy(c.partial_expert_table.data(), table, uint64_t{s.experts} * sizeof(void*));
  // The addresses land in this layer's row of the full table, the same row layout the full path
  // uses.
  ExpertAddress* row = c.full_expert_table.get() + uint64_t{layer} * s.experts;
  if (!q35_hip_ok(
          c,
          hipMemcpyAsync(row, c.partial_expert_table.data(), uint64_t{s.experts} * sizeof(void*),
                         hipMemcpyHostToDevice, c.main_stream),
          "copying sparse Qwen expert pointer table")) {
    return -1;
  }
  if (!q35_prefill_routed_experts(c, n, gate_bytes, up_bytes, row)) return -1;
  // Only a successful layer advances; after a failure the layer stays routed and its finish can be
  // retried.
  c.partial_layer_routed = false;
  c.partial_next_layer += 1;
  return 0;
}

int32_t partial_end(QwenGpuContext& c, int32_t n, float* out, int32_t vocab) {
  // End needs every layer finished and no layer left routed but unfinished.
  if (!c.prepared || !c.partial_active || c.partial_layer_routed ||
      c.partial_next_layer != static_cast<int32_t>(c.shape.layers) || n != c.partial_tokens) {
    return q35_fail(c, "invalid partial Qwen prefill end");
  }
  // If end fails the partial state is kept.
  if (q35_prefill_end(c, n, out, vocab) != 0) return -1;
  c.partial_active = false;
  c.partial_tokens = 0;
  c.partial_position = 0;
  c.partial_next_layer = 0;
  return 0;
}

}  // namespace

extern "C" int32_t q35_gpu_prefill(QwenGpuContext* ctx, const uint32_t* tokens, int32_t n,
                                   int32_t position, uint64_t gate_bytes, uint64_t up_bytes,
                                   float* logits_out, int32_t vocab) {
  // q35_entry receives the context pointer and runs the body on the context it refers to.
  return q35_entry(ctx, [&](QwenGpuContext& c) {
    return full_prefill(c, tokens, n, position, gate_bytes, up_bytes, logits_out, vocab);
  });
}

extern "C" int32_t q35_gpu_prefill_partial_begin(QwenGpuContext* ctx, const uint32_t* tokens,
                                                 int32_t n, int32_t position) {
  return q35_entry(ctx, [&](QwenGpuContext& c) { return partial_begin(c, tokens, n, position); });
}

extern "C" int32_t q35_gpu_prefill_partial_route(QwenGpuContext* ctx, uint32_t layer,
                                                 int32_t position, int32_t n, int32_t* ids_out,
                                                 float* weights_out, float* probabilities_out) {
  return q35_entry(ctx, [&](QwenGpuContext& c) {
    return partial_route(c, layer, position, n, ids_out, weights_out, probabilities_out);
  });
}

extern "C" int32_t q35_gpu_prefill_miss_slab(QwenGpuContext* ctx, int32_t slots,
                                             uint64_t slot_bytes) {
  return q35_entry(ctx, [&](QwenGpuContext& c) { return miss_slab(c, slots, slot_bytes); });
}

extern "C" void* q35_gpu_prefill_miss_upload(QwenGpuContext* ctx, int32_t slot, const void* source,
                                             uint64_t bytes) {
  // The address is the result; the status is discarded because a failure already shows as nullptr.
  void* address = nullptr;
  (void)q35_entry(ctx, [&](QwenGpuContext& c) {
    address = miss_upload(c, slot, source, bytes);
    return address != nullptr ? 0 : -1;
  });
  return address;
}

extern "C" int32_t q35_gpu_prefill_partial_layer(QwenGpuContext* ctx, uint32_t layer, int32_t n,
                                                 uint64_t gate_bytes, uint64_t up_bytes,
                                                 void* const* table, const int32_t* frozen_ids,
                                                 const float* frozen_weights) {
  return q35_entry(ctx, [&](QwenGpuContext& c) {
    return partial_layer(c, layer, n, gate_bytes, up_bytes, table, frozen_ids, frozen_weights);
  });
}

extern "C" int32_t q35_gpu_prefill_partial_end(QwenGpuContext* ctx, int32_t n, float* logits_out,
                                               int32_t vocab) {
  return q35_entry(ctx, [&](QwenGpuContext& c) { return partial_end(c, n, logits_out, vocab); });
}
