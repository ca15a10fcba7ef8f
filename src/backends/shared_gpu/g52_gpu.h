// The GLM-5.2 entry points of the shared GPU host code (prefix g52_gpu_). Each forwards to the
// shared routine in parvelin::shared_gpu; see context.h, expert_bridge.h and launch.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "backends/shared_gpu/context.h"

// Settings lookup of this build of the host code: the value of `name` in the calling thread's
// settings overlay, or null.
extern "C" const char* g52_setting_lookup(const char* name);

// New context, or null (message on standard error).
GlmGpuContext* g52_gpu_init(int32_t device);
// Releases everything; null does nothing.
void g52_gpu_free(GlmGpuContext* ctx);
// 0, or -1 (a failed hipSetDevice is recorded).
int g52_gpu_set_device(GlmGpuContext* ctx);
// Returns and clears the recorded error, copying its text when a buffer is given.
int32_t g52_gpu_last_error(GlmGpuContext* ctx, char* buffer, size_t size);
// The device's architecture name; 1 without a buffer, the HIP code on failure.
int32_t g52_gpu_device_arch(int32_t device, char* buffer, size_t size);
void g52_gpu_sync(GlmGpuContext* ctx);
// -1 automatic, 0 no cache, >= 1 target.
void g52_gpu_set_cache_target_mb(GlmGpuContext* ctx, int32_t mib);
void g52_gpu_set_expert_runtime(GlmGpuContext* ctx, void* runtime);
int g52_gpu_miss_slab_reserve(GlmGpuContext* ctx, int32_t slots, uint64_t slot_bytes);
// Queues the copy on the main stream; the host memory must outlive it.
void* g52_gpu_miss_slab_upload(GlmGpuContext* ctx, int32_t slot, const void* host, uint64_t bytes);
void g52_gpu_freq_enable(GlmGpuContext* ctx);
// Null while counting is off.
uint32_t* g52_gpu_freq_counts(GlmGpuContext* ctx);
void g52_gpu_freq_dims(GlmGpuContext* ctx, int32_t* rows, int32_t* experts);
void g52_gpu_freq_add(GlmGpuContext* ctx, int32_t layer, const int32_t* expert_ids, int32_t count);
void g52_gpu_reset(GlmGpuContext* ctx);
int g52_gpu_truncate_prefix(GlmGpuContext* ctx);
int g52_gpu_register_expert_buffers(GlmGpuContext* ctx, void* const* host_buffers, int32_t count,
                                    uint64_t bytes);
int g52_gpu_run_staged_experts(GlmGpuContext* ctx, const uint64_t* expert_addresses,
                               const float* weights, int32_t count, int32_t n_embd, int32_t n_ff,
                               uint64_t gate_bytes, uint64_t up_bytes, uint64_t expert_bytes,
                               int32_t gate_type, int32_t up_type, int32_t down_type, float* output,
                               int32_t synchronize);
// Q2_K experts into slots [first, first + count).
int g52_gpu_compute_experts(GlmGpuContext* ctx, const uint64_t* expert_addresses,
                            const float* weights, int32_t first, int32_t count, int32_t n_embd,
                            int32_t n_ff, uint64_t gate_bytes, uint64_t up_bytes,
                            int32_t quantize_input);
void g52_gpu_combine_experts(GlmGpuContext* ctx, int32_t count);
