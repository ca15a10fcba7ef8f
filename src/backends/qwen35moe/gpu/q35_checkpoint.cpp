// Prefix checkpoints. The key/value caches hold one row per position and need nothing to be cut
// back, but the DeltaNet layers' recurrent state summarises every position so far; a small ring
// of slots keeps snapshots of it at known positions, and a restore puts back the newest one
// that does not lie beyond the retained prefix (or zero state) and says where to replay from.
#include "backends/qwen35moe/gpu/q35_context.h"
#include "backends/qwen35moe/gpu/q35_sizes.h"

namespace parvelin::qwen35moe {
namespace {

enum class RecurrentCopy { Save, Restore };

// Queues the copies between every DeltaNet layer's state and its place in the slot; nothing
// waits for them, later work on the main stream is ordered after them.
bool q35_copy_recurrent_state(QwenGpuContext& ctx, uint8_t* slot, RecurrentCopy direction) {
  const QwenShape& s = ctx.shape;
  uint32_t recurrent_layers = 0;
  for (const LayerState& state : ctx.layer_state) recurrent_layers += state.conv_state ? 1 : 0;
  // A slot holds exactly the shape's DeltaNet layers, no more and no fewer.
  if (recurrent_layers != linear_layer_count(s)) {
    q35_fail(ctx, "Qwen recurrent checkpoint layout is inconsistent");
    return false;
  }
  const bool save = direction == RecurrentCopy::Save;
  uint64_t offset = 0;
  for (const LayerState& state : ctx.layer_state) {
    if (!state.conv_state) continue;
    uint8_t* conv_slot = slot + offset;
    uint8_t* delta_slot = conv_slot + conv_state_bytes(s);
    auto* conv = reinterpret_cast<uint8_t*>(state.conv_state.get());
    auto* delta = reinterpret_cast<uint8_t*>(state.delta_state.get());
    hipError_t e = hipMemcpyAsync(save ? conv_slot : conv, save ? conv : conv_slot,
                                  conv_state_bytes(s), hipMemcpyDeviceToDevice, ctx.main_stream);
    if (e != hipSuccess) {
      q35_set_hip_error(
          ctx,
          save ? "saving Qwen convolution checkpoint" : "restoring Qwen convolution checkpoint", e);
      return false;
    }
    e = hipMemcpyAsync(save ? delta_slot : delta, save ? delta : delta_slot, delta_state_bytes(s),
                       hipMemcpyDeviceToDevice, ctx.main_stream);
    if (e != hipSuccess) {
      q35_set_hip_error(
          ctx,
          save ? "saving Qwen gated-delta checkpoint" : "restoring Qwen gated-delta checkpoint", e);
      return false;
    }
    offset += recurrent_layer_bytes(s);
  }
  return true;
}

// The slot a save at `position` goes to: the one already holding that position, else an empty
// one, else the oldest entry of the ring; -1 when no slot has a buffer.
int64_t choose_slot(const QwenGpuContext& ctx, int32_t position) {
  const auto& slots = ctx.checkpoint_slots;
  for (size_t i = 0; i < slots.size(); ++i) {
    if (slots[i].buffer && slots[i].position == position) return static_cast<int64_t>(i);
  }
  for (size_t i = 0; i < slots.size(); ++i) {
    if (slots[i].buffer && slots[i].position == -1) return static_cast<int64_t>(i);
  }
  for (size_t k = 0; k < slots.size(); ++k) {
    const size_t i = (ctx.next_checkpoint_slot + k) % slots.size();
    if (slots[i].buffer) return static_cast<int64_t>(i);
  }
  return -1;
}

int32_t checkpoint(QwenGpuContext& ctx, int32_t position) {
  if (position <= 0 || !ctx.prepared || position > ctx.context_tokens) {
    return q35_fail(ctx, "invalid Qwen prefix checkpoint position");
  }
  const int64_t chosen = choose_slot(ctx, position);
  if (chosen < 0) return 0;
  CheckpointSlot& slot = ctx.checkpoint_slots[static_cast<size_t>(chosen)];
  slot.position = -1;
  if (!q35_copy_recurrent_state(ctx, slot.buffer.get(), RecurrentCopy::Save)) return -1;
  slot.position = position;
  ctx.next_checkpoint_slot = (static_cast<uint64_t>(chosen) + 1) % ctx.checkpoint_slots.size();
  return 0;
}

int32_t clear_recurrent_state(QwenGpuContext& ctx) {
  const QwenShape& s = ctx.shape;
  for (LayerState& state : ctx.layer_state) {
    if (!state.conv_state) continue;
    if (hipError_t e =
            hipMemsetAsync(state.conv_state.get(), 0, conv_state_bytes(s), ctx.main_stream);
        e != hipSuccess) {
      return q35_set_hip_error(ctx, "clearing Qwen convolution state for prefix replay", e);
    }
    if (hipError_t e =
            hipMemsetAsync(state.delta_state.get(), 0, delta_state_bytes(s), ctx.main_stream);
        e != hipSuccess) {
      return q35_set_hip_error(ctx, "clearing Qwen gated-delta state for prefix replay", e);
    }
  }
  return 0;
}

int32_t restore_prefix(QwenGpuContext& ctx, int32_t retained, int32_t* kept) {
  if (retained < 0 || kept == nullptr || !ctx.prepared || retained > ctx.context_tokens) {
    return q35_fail(ctx, "invalid Qwen retained prefix");
  }
  *kept = -1;
  ctx.head_input_ready = false;
  CheckpointSlot* best = nullptr;
  for (CheckpointSlot& slot : ctx.checkpoint_slots) {
    if (slot.position > retained) {
      slot.position = -1;
    } else if (slot.position >= 0 && (best == nullptr || slot.position > best->position)) {
      best = &slot;
    }
  }
  if (best == nullptr) {
    if (clear_recurrent_state(ctx) != 0) return -1;
    *kept = 0;
    return 0;
  }
  if (!q35_copy_recurrent_state(ctx, best->buffer.get(), RecurrentCopy::Restore)) return -1;
  *kept = best->position;
  return 0;
}

}  // namespace
}  // namespace parvelin::qwen35moe

using namespace parvelin::qwen35moe;

extern "C" int32_t q35_gpu_checkpoint(QwenGpuContext* ctx, int32_t position) {
  return q35_entry(ctx, [&](QwenGpuContext& c) { return checkpoint(c, position); });
}

extern "C" int32_t q35_gpu_restore_prefix(QwenGpuContext* ctx, int32_t retained, int32_t* kept) {
  return q35_entry(ctx, [&](QwenGpuContext& c) { return restore_prefix(c, retained, kept); });
}
