// The routines between the routed experts and the GPU: expert-cache sizing and initialisation
// through the expert runtime, the layer-to-MoE-row map, routing-frequency counters, reset and
// truncation of the model state, registration of the runtime's staging buffers and the routed
// experts of one decode step on weights the caller has located.
#pragma once

#include <cstdint>

#include "backends/shared_gpu/context.h"

namespace parvelin::shared_gpu {

void set_cache_target_mb(GpuContext* ctx, int32_t mib);
void set_expert_runtime(GpuContext* ctx, void* runtime);

// Sizes and builds the expert cache at the end of the model upload; 0 or -1 (message printed).
int init_expert_cache(GpuContext* ctx);
// The DeepSeek-4 reserve for `free_bytes` of device memory.
uint64_t auto_cache_reserve(uint64_t free_bytes);
// DORV_CACHE_RESERVE_MB in bytes (16 GiB, with a message, when it is not a valid number).
uint64_t cache_reserve_setting(const char* value);

void freq_enable(GpuContext* ctx);
uint32_t* freq_counts(GpuContext* ctx);
void freq_dims(GpuContext* ctx, int32_t* rows, int32_t* experts);
void freq_add(GpuContext* ctx, int32_t layer, const int32_t* expert_ids, int32_t count);

void reset(GpuContext* ctx);
int truncate_prefix(GpuContext* ctx);

int register_expert_buffers(GpuContext* ctx, void* const* host_buffers, int32_t count,
                            uint64_t bytes);
// The registered device alias of a staging buffer's exact host address; any other address
// unchanged.
uint64_t translate_expert_address(const GpuContext& ctx, uint64_t address);

struct StagedExperts {
  const uint64_t* expert_addresses;
  const float* weights;
  int32_t count;
  int32_t n_embd;
  int32_t n_ff;
  uint64_t gate_bytes;
  uint64_t up_bytes;
  uint64_t expert_bytes;
  int32_t gate_type;
  int32_t up_type;
  int32_t down_type;
  float* output;
  int32_t synchronize;
};

// The MXFP4 expert kernels belong to the DeepSeek-4 backend: its upload installs this launcher
// in the context (mxfp4_experts). It queues the four MXFP4 launches for the step described by
// `step` (weights already in d_expert_weights, addresses in d_expert_ptrs) and returns 0, or -1
// when the runtime reports a launch error.
using Mxfp4ExpertLauncher = int (*)(GpuContext& ctx, const StagedExperts& step);

int run_staged_experts(GpuContext* ctx, const StagedExperts& step);

int compute_experts(GpuContext* ctx, const uint64_t* expert_addresses, const float* weights,
                    int32_t first, int32_t count, int32_t n_embd, int32_t n_ff, uint64_t gate_bytes,
                    uint64_t up_bytes, int32_t quantize_input);
void combine_experts(GpuContext* ctx, int32_t count);

}  // namespace parvelin::shared_gpu
