// The record behind the opaque QwenGpuContext and the routines every entry of the Qwen GPU host
// code shares: device memory ownership, the message forms of a failure, the entry guard and the
// resident-tensor lookup. Only the Qwen GPU host code and its tests include this.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "backends/qwen35moe/gpu/q35_gpu.h"
#include "backends/qwen35moe/gpu/q35_kernels.h"
#include "backends/qwen35moe/shape.h"
#include "gpu/hip.h"
#include "kernels/kernel_catalog.h"

namespace parvelin::qwen35moe {

struct DeviceFree {
  void operator()(void* pointer) const noexcept { (void)hipFree(pointer); }
};
// Device memory owned by the context; empty when never allocated.
template <class T>
using DeviceArray = std::unique_ptr<T, DeviceFree>;

struct ResidentTensor {
  DeviceArray<uint8_t> device_copy;
  uint64_t device_size = 0;
  DeviceArray<uint8_t> tiled_copy;  // 16-row tiles of a 4-bit matrix, or empty
};

// A DeltaNet layer holds the first two, a full-attention layer the caches (f32 or F16).
struct LayerState {
  DeviceArray<float> conv_state;
  DeviceArray<float> delta_state;
  DeviceArray<void> key_cache;
  DeviceArray<void> value_cache;
};

struct CheckpointSlot {
  DeviceArray<uint8_t> buffer;  // empty when its allocation failed: never used
  int32_t position = -1;        // tokens whose recurrent state the slot holds; -1 = empty
};

// Device buffers of a batched prefill, sized for `capacity` tokens: grown when a longer prompt
// arrives, never shrunk. Rows of a per-token buffer of width w start at t x w.
struct PrefillBuffers {
  int32_t capacity = 0;
  DeviceArray<float> residual;
  DeviceArray<float> normalized;
  DeviceArray<float> scratch_a;
  DeviceArray<float> scratch_b;
  DeviceArray<float> scratch_c;
  DeviceArray<float> scratch_d;
  DeviceArray<float> scratch_e;
  DeviceArray<float> shared_output;
  DeviceArray<int8_t> shared_q8;
  DeviceArray<float> shared_q8_scales;
  DeviceArray<float> router_probabilities;
  DeviceArray<int32_t> selected_experts;  // also where begin stages the token ids
  DeviceArray<float> selected_weights;
  DeviceArray<int8_t> q8_input;
  DeviceArray<float> q8_scales;
  DeviceArray<float> expert_intermediate;
  DeviceArray<int8_t> expert_q8;
  DeviceArray<float> expert_q8_scales;
  DeviceArray<float> expert_output;
  DeviceArray<uint32_t> expert_counts;
  DeviceArray<uint32_t> expert_offsets;
  DeviceArray<uint32_t> expert_cursors;
  DeviceArray<uint32_t> sorted_pairs;
  DeviceArray<uint32_t> tile_ids;
  DeviceArray<uint32_t> tile_starts;
  DeviceArray<uint32_t> tile_count;
};

// Host-timed phases of one batched prefill, on only while PARVELIN_QWEN_PREFILL_PROFILE is set.
enum PrefillPhase : int {
  kEmbedPhase,
  kAttentionPhase,
  kFfnNormPhase,
  kRouterSharedPhase,
  kRoutedIoPhase,
  kResidualPhase,
  kHeadPhase,
  kPrefillPhases
};
struct PrefillProfile {
  bool on = false;
  std::chrono::steady_clock::time_point mark;
  std::array<double, kPrefillPhases> ms{};
};

struct QwenGpuContext {
  QwenGpuContext(int32_t device_index, const QwenShape& model_shape);
  ~QwenGpuContext();
  QwenGpuContext(const QwenGpuContext&) = delete;
  QwenGpuContext& operator=(const QwenGpuContext&) = delete;

  const QwenShape shape;  // every width below comes from it
  int32_t device = 0;
  int32_t context_tokens = 0;
  hipStream_t main_stream = nullptr;
  hipStream_t shared_stream = nullptr;
  hipEvent_t routing_done = nullptr;
  hipEvent_t linear_input_ready = nullptr;
  hipEvent_t linear_side_done = nullptr;
  hipEvent_t shared_input_ready = nullptr;
  hipEvent_t shared_expert_done = nullptr;

  // Decode profiling, present only while profiling is on.
  hipEvent_t profile_token_start = nullptr;
  hipEvent_t profile_head_done = nullptr;
  hipEvent_t profile_copy_done = nullptr;
  std::vector<hipEvent_t> profile_route_end;  // one per layer
  std::vector<hipEvent_t> profile_experts_end;
  std::vector<hipEvent_t> profile_finish_end;

  KernelCatalogHandle catalog = nullptr;
  std::unordered_map<std::string, ResidentTensor> resident_tensors;
  std::unordered_map<std::string, ResidentTensor> q8_routers;
  std::vector<LayerState> layer_state;
  std::vector<CheckpointSlot> checkpoint_slots;
  uint64_t next_checkpoint_slot = 0;
  std::string last_error;

  DeviceArray<float> residual_stream;
  DeviceArray<float> normalized_hidden_state;
  DeviceArray<float> scratch_a;
  DeviceArray<float> scratch_b;
  DeviceArray<float> scratch_c;
  DeviceArray<float> scratch_d;
  DeviceArray<float> scratch_e;
  DeviceArray<float> shared_output;
  DeviceArray<int32_t> selected_experts;
  DeviceArray<float> selected_weights;
  DeviceArray<ExpertAddress> expert_pointers;
  DeviceArray<ExpertAddress> full_expert_table;
  std::vector<float> car_weights_host;  // staged expert weights, one per used expert

  DeviceArray<uint8_t> miss_slab;
  int32_t miss_slab_slots = 0;
  uint64_t miss_slab_slot_bytes = 0;
  std::vector<ExpertAddress> partial_expert_table;  // one per expert id
  std::vector<int32_t> frozen_ids_host;             // staged frozen routing of a partial layer
  std::vector<float> frozen_weights_host;

  PrefillBuffers prefill;
  PrefillProfile prefill_profile;

  DeviceArray<int8_t> expert_q8_input;
  DeviceArray<float> expert_q8_input_scales;
  DeviceArray<int8_t> expert_q8_intermediate;
  DeviceArray<float> expert_q8_intermediate_scales;
  DeviceArray<int8_t> q8_input;
  DeviceArray<float> q8_input_scales;
  DeviceArray<float> logits;
  DeviceArray<float> split_gqa_partials;
  DeviceArray<uint32_t> last_arriving_gqa_counters;

  uint32_t split_chunks = 0;
  int32_t split_min_ctx = 1;
  int32_t group8_min_ctx = 2048;

  bool direct_table_set = false;
  bool partial_active = false;
  bool partial_layer_routed = false;
  int32_t partial_tokens = 0;
  int32_t partial_position = 0;
  int32_t partial_next_layer = 0;
  bool head_input_ready = false;
  bool gqa_split = false;
  bool f16_kv = false;
  bool profiling_token = false;

  uint64_t profile_tokens = 0;
  double compute_ms = 0;
  double copy_ms = 0;
  double route_ms = 0;
  double full_route_ms = 0;
  double linear_route_ms = 0;
  double expert_ms = 0;
  double finish_ms = 0;
  double head_ms = 0;

  bool prepared = false;
};

// Stores `message` as the pending failure text; returns -1 for the entry to hand back.
int32_t q35_fail(QwenGpuContext& ctx, std::string_view message);
// "<what>: <HIP error string>".
int32_t q35_set_hip_error(QwenGpuContext& ctx, std::string_view what, hipError_t code);
// True for catalog status 0; otherwise stores "<what>: <catalog text>" (or "<what> failed").
bool q35_check_catalog(QwenGpuContext& ctx, CatalogStatus status, std::string_view what);
// The resident copy of `name`, or NULL after storing "resident tensor was not uploaded: <name>".
const ResidentTensor* q35_require_resident(QwenGpuContext& ctx, std::string_view name);

// Adds the elapsed times of a token whose profile events were recorded to the decode profile
// sums, once its logits are on the host, and clears `profiling_token`.
void q35_add_decode_profile(QwenGpuContext& ctx);
// The line q35_gpu_destroy writes once tokens were profiled.
std::string q35_decode_profile_line(const QwenGpuContext& ctx);

// Runs an entry body behind the flat boundary: -1 for a NULL context, and an escaping
// exception becomes a stored message and -1 instead of unwinding into the caller.
template <class Body>
int32_t q35_entry(QwenGpuContext* ctx, Body&& body) noexcept {
  if (ctx == nullptr) return -1;
  try {
    return body(*ctx);
  } catch (...) {
    try {
      ctx->last_error = "internal failure in Qwen GPU host code";
    } catch (...) {
    }
    return -1;
  }
}

}  // namespace parvelin::qwen35moe
