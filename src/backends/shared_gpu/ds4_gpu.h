// The DeepSeek-4 entry points of the shared GPU host code (prefix ds4_gpu_). Each forwards to the
// shared routine in parvelin::shared_gpu; see context.h, expert_bridge.h and launch.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "backends/shared_gpu/context.h"

// Settings lookup of this build of the host code: the value of `name` in the calling thread's
// settings overlay, or null.
extern "C" const char* ds4_setting_lookup(const char* name);

// New context, or null (message on standard error).
Ds4GpuContext* ds4_gpu_init(int32_t device);
// Releases everything; null does nothing.
void ds4_gpu_free(Ds4GpuContext* ctx);
// 0, or -1 (a failed hipSetDevice is recorded).
int ds4_gpu_set_device(Ds4GpuContext* ctx);
// Returns and clears the recorded error, copying its text when a buffer is given.
int32_t ds4_gpu_last_error(Ds4GpuContext* ctx, char* buffer, size_t size);
// The device's architecture name; 1 without a buffer, the HIP code on failure.
int32_t ds4_gpu_device_arch(int32_t device, char* buffer, size_t size);
void ds4_gpu_sync(Ds4GpuContext* ctx);
// -1 automatic, 0 no cache, >= 1 target.
void ds4_gpu_set_cache_target_mb(Ds4GpuContext* ctx, int32_t mib);
void ds4_gpu_set_expert_runtime(Ds4GpuContext* ctx, void* runtime);
int ds4_gpu_miss_slab_reserve(Ds4GpuContext* ctx, int32_t slots, uint64_t slot_bytes);
// Queues the copy on the main stream; the host memory must outlive it.
void* ds4_gpu_miss_slab_upload(Ds4GpuContext* ctx, int32_t slot, const void* host, uint64_t bytes);
void ds4_gpu_freq_enable(Ds4GpuContext* ctx);
// Null while counting is off.
uint32_t* ds4_gpu_freq_counts(Ds4GpuContext* ctx);
void ds4_gpu_freq_dims(Ds4GpuContext* ctx, int32_t* rows, int32_t* experts);
void ds4_gpu_freq_add(Ds4GpuContext* ctx, int32_t layer, const int32_t* expert_ids, int32_t count);
void ds4_gpu_reset(Ds4GpuContext* ctx);
int ds4_gpu_truncate_prefix(Ds4GpuContext* ctx);
int ds4_gpu_register_expert_buffers(Ds4GpuContext* ctx, void* const* host_buffers, int32_t count,
                                    uint64_t bytes);
int ds4_gpu_run_staged_experts(Ds4GpuContext* ctx, const uint64_t* expert_addresses,
                               const float* weights, int32_t count, int32_t n_embd, int32_t n_ff,
                               uint64_t gate_bytes, uint64_t up_bytes, uint64_t expert_bytes,
                               int32_t gate_type, int32_t up_type, int32_t down_type, float* output,
                               int32_t synchronize);
