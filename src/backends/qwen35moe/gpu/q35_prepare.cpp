// Preparation of a Qwen GPU context (the catalog, every decode buffer, the recurrent state, the
// key/value caches and the checkpoint slots, all allocated once so that decoding never
// allocates) and the reset that returns it to position 0 without freeing anything.
#include <cstdio>
#include <new>

#include "backends/qwen35moe/gpu/q35_context.h"
#include "backends/qwen35moe/gpu/q35_sizes.h"

namespace parvelin::qwen35moe {
namespace {

// The one allocation routine: count x sizeof(T) bytes, or "allocating <name>: <HIP error>".
template <class T>
bool allocate(QwenGpuContext& ctx, DeviceArray<T>& out, uint64_t count, const char* name,
              uint64_t element_bytes = sizeof(T)) {
  // The byte count is count x element_bytes, so a DeviceArray<void> can be sized in F16 or f32
  // elements. On failure `out` is left as it was and the error text names the buffer.
  void* pointer = nullptr;
  if (hipError_t e = hipMalloc(&pointer, count * element_bytes); e != hipSuccess) {
    q35_set_hip_error(ctx, std::string("allocating ") + name, e);
    return false;
  }
  out.reset(static_cast<T*>(pointer));
  return true;
}

// Inclusive range 1..high, so zero and negative values fail; with high = 4096, 4096 passes and
// 4097 fails.
bool in_range(int32_t value, uint32_t high) {
  return value >= 1 && static_cast<uint32_t>(value) <= high;
}

bool allocate_decode_buffers(QwenGpuContext& ctx) {
  const QwenShape& s = ctx.shape;
  const uint64_t scratch = scratch_floats(s);
  const uint64_t q8 = q8_input_values(s);
  const uint64_t intermediate = expert_intermediate_values(s);
  // The && chain stops at the first failed allocation, whose name becomes the reported error. Each
  // Q8 scale array has one entry per kQ8ValuesPerScale values.
  return allocate(ctx, ctx.residual_stream, s.embedding, "residual stream") &&
         allocate(ctx, ctx.normalized_hidden_state, s.embedding, "normalized hidden state") &&
         allocate(ctx, ctx.scratch_a, scratch, "scratch A") &&
         allocate(ctx, ctx.scratch_b, scratch, "scratch B") &&
         allocate(ctx, ctx.scratch_c, scratch, "scratch C") &&
         allocate(ctx, ctx.scratch_d, scratch, "scratch D") &&
         allocate(ctx, ctx.scratch_e, scratch, "scratch E") &&
         allocate(ctx, ctx.shared_output, s.embedding, "shared output") &&
         allocate(ctx, ctx.selected_experts, s.experts_used, "selected experts") &&
         allocate(ctx, ctx.selected_weights, s.experts_used, "selected weights") &&
         allocate(ctx, ctx.expert_pointers, s.experts_used, "expert pointers") &&
         allocate(ctx, ctx.full_expert_table, expert_table_entries(s),
                  "full expert pointer table") &&
         allocate(ctx, ctx.expert_q8_input, s.embedding, "expert Q8 input") &&
         allocate(ctx, ctx.expert_q8_input_scales, s.embedding / kQ8ValuesPerScale,
                  "expert Q8 input scales") &&
         allocate(ctx, ctx.expert_q8_intermediate, intermediate, "expert Q8 intermediate") &&
         allocate(ctx, ctx.expert_q8_intermediate_scales, intermediate / kQ8ValuesPerScale,
                  "expert Q8 intermediate scales") &&
         allocate(ctx, ctx.q8_input, q8, "Q8 input") &&
         allocate(ctx, ctx.q8_input_scales, q8 / kQ8ValuesPerScale, "Q8 input scales") &&
         allocate(ctx, ctx.logits, s.vocab, "logits");
}

bool allocate_split_attention(QwenGpuContext& ctx) {
  // The chunk count depends only on context_tokens. The logged size is partial_floats x 4 bytes
  // expressed in MiB.
  ctx.split_chunks = split_chunk_count(ctx.context_tokens);
  const uint64_t partial_floats =
      uint64_t{ctx.split_chunks} * split_partial_floats_per_chunk(ctx.shape);
  if (!allocate(ctx, ctx.split_gqa_partials, partial_floats, "split GQA partials") ||
      !allocate(ctx, ctx.last_arriving_gqa_counters, gqa_counter_count(ctx.shape),
                "last-arriving GQA counters")) {
    return false;
  }
  std::fprintf(stderr,
               "GPU: qwen_gqa_split enabled=1 min_ctx=%d group8_min_ctx=%d chunk=%d "
               "scratch_mib=%.2f\n",
               ctx.split_min_ctx, ctx.group8_min_ctx, kSplitChunkPositions,
               static_cast<double>(partial_floats * 4) / 1048576.0);
  std::fprintf(stderr, "GPU: qwen_gqa_last_arriver group1_max=%d group2_max=%d\n",
               kGqaGroup1MaxPosition, kGqaGroup2MaxPosition);
  return true;
}

// A full-attention layer keeps its caches only when both could be had.
bool allocate_layer_state(QwenGpuContext& ctx, uint32_t layer) {
  LayerState& state = ctx.layer_state[layer];
  const QwenShape& s = ctx.shape;
  // Layers that are not full attention get only the convolution and gated-delta state;
  // full-attention layers get only the two caches.
  if (!s.is_full_attention(layer)) {
    return allocate(ctx, state.conv_state, conv_state_floats(s), "convolution state") &&
           allocate(ctx, state.delta_state, delta_state_floats(s), "gated-delta state");
  }
  // Two bytes per F16 element and four per f32 one; for example, 4096 rows of a 512-wide key cache
  // in F16 take 4 MiB.
  const uint64_t element = ctx.f16_kv ? 2 : 4;
  const uint64_t rows = static_cast<uint64_t>(ctx.context_tokens);
  DeviceArray<void> key;
  DeviceArray<void> value;
  if (!allocate(ctx, key, rows * key_cache_width(s), ctx.f16_kv ? "F16 key cache" : "key cache",
                element) ||
      !allocate(ctx, value, rows * value_cache_width(s),
                ctx.f16_kv ? "F16 value cache" : "value cache", element)) {
    return false;
  }
  // The caches are moved into the layer state only after both allocations succeed.
  state.key_cache = std::move(key);
  state.value_cache = std::move(value);
  return true;
}

// A slot that cannot be had stays unusable; checkpoints simply use fewer slots.
void allocate_checkpoint_slots(QwenGpuContext& ctx) {
  const uint64_t bytes = checkpoint_slot_bytes(ctx.shape);
  // Every slot has the same size; a slot whose allocation fails keeps an empty buffer.
  for (CheckpointSlot& slot : ctx.checkpoint_slots) {
    void* pointer = nullptr;
    if (hipMalloc(&pointer, bytes) == hipSuccess) {
      slot.buffer.reset(static_cast<uint8_t*>(pointer));
    } else {
      (void)hipGetLastError();  // not a failure of anything that follows
    }
  }
}

int32_t prepare(QwenGpuContext& ctx, int32_t context_tokens, uint32_t slots, int32_t gqa_split,
                int32_t split_min_ctx, int32_t group8_min_ctx, int32_t f16_kv) {
  const uint32_t limit = ctx.shape.context;
  const auto is_flag = [](int32_t v) { return v == 0 || v == 1; };
  // context_tokens, split_min_ctx and group8_min_ctx must each lie in 1..shape.context, both flags
  // must be 0 or 1, and slots may not exceed kMaxCheckpointSlots. A second prepare on the same
  // context is rejected.
  if (!in_range(context_tokens, limit) || slots > kMaxCheckpointSlots || !is_flag(gqa_split) ||
      !in_range(split_min_ctx, limit) || !in_range(group8_min_ctx, limit) || !is_flag(f16_kv) ||
      ctx.prepared) {
    return q35_fail(ctx, "invalid or repeated Qwen GPU preparation");
  }
  // A bad_alloc from the resize becomes an error return rather than an exception.
  try {
    ctx.checkpoint_slots.resize(slots);
  } catch (const std::bad_alloc&) {
    return q35_fail(ctx, "allocating Qwen prefix checkpoint metadata");
  }
  if (hipSetDevice(ctx.device) != hipSuccess) return q35_fail(ctx, "hipSetDevice failed");
  if (kernel_catalog_load(&ctx.catalog) != 0) {
    const char* text = kernel_catalog_last_error();
    return q35_fail(ctx, std::string("creating kernel catalog: ") +
                             (text != nullptr && *text != '\0' ? text : "unknown error"));
  }
  // Loading the catalog selects device 0.
  if (hipSetDevice(ctx.device) != hipSuccess) {
    return q35_fail(ctx, "restoring selected HIP device failed");
  }
  // The settings are stored only after the catalog has loaded and the device has been selected
  // again.
  ctx.context_tokens = context_tokens;
  ctx.gqa_split = gqa_split == 1;
  ctx.split_min_ctx = split_min_ctx;
  ctx.group8_min_ctx = group8_min_ctx;
  ctx.f16_kv = f16_kv == 1;
  ctx.car_weights_host.assign(ctx.shape.experts_used, 0.0f);
  ctx.partial_expert_table.assign(ctx.shape.experts, nullptr);
  // The allocation helpers have already recorded the error text, so these paths just return -1.
  if (!allocate_decode_buffers(ctx)) return -1;
  if (ctx.gqa_split && !allocate_split_attention(ctx)) return -1;
  if (ctx.f16_kv) std::fputs("GPU: qwen_gqa_kv cache_type=f16\n", stderr);
  ctx.layer_state.resize(ctx.shape.layers);
  for (uint32_t layer = 0; layer < ctx.shape.layers; ++layer) {
    if (!allocate_layer_state(ctx, layer)) return -1;
  }
  // Failed checkpoint slots never fail preparation.
  allocate_checkpoint_slots(ctx);
  // `prepared` is set before the reset because reset returns -1 on an unprepared context; the
  // reset then zeroes every state and cache.
  ctx.prepared = true;
  return q35_gpu_reset(&ctx);
}

// Queues one zero fill; on failure stores the text and drains the stream before reporting.
bool clear(QwenGpuContext& ctx, void* buffer, uint64_t bytes, const char* what) {
  // Absent buffers are skipped, since each layer holds either recurrent state or caches, never
  // both, and the counters exist only with split attention.
  if (buffer == nullptr) return true;
  if (hipError_t e = hipMemsetAsync(buffer, 0, bytes, ctx.main_stream); e != hipSuccess) {
    q35_set_hip_error(ctx, what, e);
    (void)hipStreamSynchronize(ctx.main_stream);
    return false;
  }
  return true;
}

int32_t reset(QwenGpuContext& ctx) {
  if (!ctx.prepared) return -1;
  // The host bookkeeping is cleared first; a slot position of -1 marks the slot as empty.
  ctx.partial_active = false;
  ctx.partial_layer_routed = false;
  ctx.partial_tokens = 0;
  ctx.partial_position = 0;
  ctx.partial_next_layer = 0;
  ctx.head_input_ready = false;
  for (CheckpointSlot& slot : ctx.checkpoint_slots) slot.position = -1;
  ctx.next_checkpoint_slot = 0;
  if (hipError_t e = hipSetDevice(ctx.device); e != hipSuccess) {
    return q35_set_hip_error(ctx, "hipSetDevice", e);
  }
  // Work on the shared-expert stream is waited for before the zero fills are queued on
  // main_stream.
  if (hipError_t e = hipStreamSynchronize(ctx.shared_stream); e != hipSuccess) {
    return q35_set_hip_error(ctx, "synchronizing shared-expert stream before reset", e);
  }
  const QwenShape& s = ctx.shape;
  if (!clear(ctx, ctx.last_arriving_gqa_counters.get(), uint64_t{gqa_counter_count(s)} * 4,
             "clearing last-arriving GQA counters")) {
    return -1;
  }
  const uint64_t element = ctx.f16_kv ? 2 : 4;
  // The byte sizes repeat those of allocate_layer_state so that each fill covers the whole
  // allocation.
  const uint64_t rows = static_cast<uint64_t>(ctx.context_tokens);
  for (LayerState& state : ctx.layer_state) {
    if (!clear(ctx, state.conv_state.get(), conv_state_bytes(s), "clearing convolution state") ||
        !clear(ctx, state.delta_state.get(), delta_state_bytes(s), "clearing gated-delta state") ||
        !clear(ctx, state.key_cache.get(), rows * key_cache_width(s) * element,
               "clearing key cache") ||
        !clear(ctx, state.value_cache.get(), rows * value_cache_width(s) * element,
               "clearing value cache")) {
      return -1;
    }
  }
  // The reset returns only after every queued fill has finished, and any error from those fills
  // surfaces here.
  if (hipError_t e = hipStreamSynchronize(ctx.main_stream); e != hipSuccess) {
    return q35_set_hip_error(ctx, "reset synchronization", e);
  }
  return 0;
}

}  // namespace
}  // namespace parvelin::qwen35moe

using namespace parvelin::qwen35moe;

// C entry point that passes its arguments to prepare through q35_entry.
extern "C" int32_t q35_gpu_prepare(QwenGpuContext* ctx, int32_t context_tokens,
                                   uint32_t checkpoint_slots, int32_t gqa_split,
                                   int32_t split_min_ctx, int32_t group8_min_ctx, int32_t f16_kv) {
  return q35_entry(ctx, [&](QwenGpuContext& c) {
    return prepare(c, context_tokens, checkpoint_slots, gqa_split, split_min_ctx, group8_min_ctx,
                   f16_kv);
  });
}

extern "C" int32_t q35_gpu_reset(QwenGpuContext* ctx) { return q35_entry(ctx, reset); }
