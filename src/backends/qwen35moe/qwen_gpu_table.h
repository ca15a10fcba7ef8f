// The Qwen driver reaches its GPU host code only through this table of plain functions, so that
// a test can put a recording stand-in in front of the driver and run it at the production shape
// without kernels. The production table holds the flat q35_gpu_* entries; a prefill entry left
// empty means this build has no batched prefill and the driver declines it.
#pragma once

#include <cstdint>

#include "backends/qwen35moe/gpu/q35_gpu.h"
#include "backends/qwen35moe/shape.h"
#include "engine/runtime_info.h"

namespace parvelin::qwen35moe {

struct QwenGpuTable {
  // Device queries the driver makes itself.
  int32_t (*probe)(int32_t device, RuntimeInfo* info, char* error, uint64_t error_size) = nullptr;
  // hipMemGetInfo and the integrated attribute of the current device; 0 or the HIP status.
  int32_t (*memory_info)(uint64_t* free_bytes, uint64_t* total_bytes) = nullptr;
  int32_t (*integrated)(int32_t device, int32_t* value) = nullptr;

  // Life cycle and state.
  QwenGpuContext* (*create)(int32_t device, const QwenShape& shape) = nullptr;
  void (*destroy)(QwenGpuContext* ctx) = nullptr;
  int32_t (*prepare)(QwenGpuContext* ctx, int32_t context_tokens, uint32_t checkpoint_slots,
                     int32_t gqa_split, int32_t split_min_ctx, int32_t group8_min_ctx,
                     int32_t f16_kv) = nullptr;
  int32_t (*reset)(QwenGpuContext* ctx) = nullptr;
  int32_t (*upload_resident)(QwenGpuContext* ctx, const char* name, const void* data,
                             uint64_t bytes, int32_t f16, int32_t rows, int32_t row_length) = nullptr;
  int32_t (*set_expert_table)(QwenGpuContext* ctx, void* const* table, int32_t entries) = nullptr;
  int32_t (*synchronize)(QwenGpuContext* ctx) = nullptr;
  int32_t (*synchronize_main)(QwenGpuContext* ctx) = nullptr;
  int32_t (*checkpoint)(QwenGpuContext* ctx, int32_t position) = nullptr;
  int32_t (*restore_prefix)(QwenGpuContext* ctx, int32_t retained, int32_t* kept) = nullptr;
  int32_t (*last_error)(QwenGpuContext* ctx, char* buffer, uint64_t size) = nullptr;

  // One decode token.
  int32_t (*embed)(QwenGpuContext* ctx, uint32_t token, int32_t position) = nullptr;
  int32_t (*layer_route)(QwenGpuContext* ctx, uint32_t layer, int32_t position, int32_t* ids_out,
                         float* affinities_out) = nullptr;
  int32_t (*layer_experts)(QwenGpuContext* ctx, uint32_t layer, void* const* experts,
                           const float* weights, uint64_t gate_bytes, uint64_t up_bytes) = nullptr;
  int32_t (*logits)(QwenGpuContext* ctx, float* logits_out, int32_t vocab) = nullptr;

  // Batched prefill with every expert resident.
  int32_t (*prefill)(QwenGpuContext* ctx, const uint32_t* tokens, int32_t count,
                     int32_t start_position, uint64_t gate_bytes, uint64_t up_bytes,
                     float* logits_out, int32_t vocab) = nullptr;
  // Partial prefill: the host places each layer's experts between routing and computation.
  int32_t (*prefill_partial_begin)(QwenGpuContext* ctx, const uint32_t* tokens, int32_t count,
                                   int32_t start_position) = nullptr;
  int32_t (*prefill_partial_route)(QwenGpuContext* ctx, uint32_t layer, int32_t start_position,
                                   int32_t count, int32_t* ids_out, float* weights_out,
                                   float* probabilities_out) = nullptr;
  int32_t (*prefill_miss_slab)(QwenGpuContext* ctx, int32_t missing, uint64_t expert_bytes) =
      nullptr;
  void* (*prefill_miss_upload)(QwenGpuContext* ctx, int32_t slot, const void* source,
                               uint64_t bytes) = nullptr;
  int32_t (*prefill_partial_layer)(QwenGpuContext* ctx, uint32_t layer, int32_t count,
                                   uint64_t gate_bytes, uint64_t up_bytes, void* const* table,
                                   const int32_t* frozen_ids, const float* frozen_weights) =
      nullptr;
  int32_t (*prefill_partial_end)(QwenGpuContext* ctx, int32_t count, float* logits_out,
                                 int32_t vocab) = nullptr;

  bool has_prefill() const { return prefill != nullptr && prefill_partial_begin != nullptr; }
};

// The flat entries of this build's GPU host code.
const QwenGpuTable& qwen_gpu_table();

}  // namespace parvelin::qwen35moe
