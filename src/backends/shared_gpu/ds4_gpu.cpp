#include "backends/shared_gpu/ds4_gpu.h"

#include "backends/shared_gpu/expert_bridge.h"

using namespace parvelin::shared_gpu;

Ds4GpuContext* ds4_gpu_init(int32_t device) { return init(Family::Ds4, device); }
void ds4_gpu_free(Ds4GpuContext* ctx) { release(ctx); }
int ds4_gpu_set_device(Ds4GpuContext* ctx) { return set_device(ctx); }
int32_t ds4_gpu_last_error(Ds4GpuContext* ctx, char* buffer, size_t size) {
  return last_error(ctx, buffer, size);
}
int32_t ds4_gpu_device_arch(int32_t device, char* buffer, size_t size) {
  return device_arch(device, buffer, size);
}
void ds4_gpu_sync(Ds4GpuContext* ctx) { sync(ctx); }
void ds4_gpu_set_cache_target_mb(Ds4GpuContext* ctx, int32_t mib) { set_cache_target_mb(ctx, mib); }
void ds4_gpu_set_expert_runtime(Ds4GpuContext* ctx, void* runtime) {
  set_expert_runtime(ctx, runtime);
}
int ds4_gpu_miss_slab_reserve(Ds4GpuContext* ctx, int32_t slots, uint64_t slot_bytes) {
  return miss_slab_reserve(ctx, slots, slot_bytes);
}
void* ds4_gpu_miss_slab_upload(Ds4GpuContext* ctx, int32_t slot, const void* host, uint64_t bytes) {
  return miss_slab_upload(ctx, slot, host, bytes);
}
void ds4_gpu_freq_enable(Ds4GpuContext* ctx) { freq_enable(ctx); }
uint32_t* ds4_gpu_freq_counts(Ds4GpuContext* ctx) { return freq_counts(ctx); }
void ds4_gpu_freq_dims(Ds4GpuContext* ctx, int32_t* rows, int32_t* experts) {
  freq_dims(ctx, rows, experts);
}
void ds4_gpu_freq_add(Ds4GpuContext* ctx, int32_t layer, const int32_t* expert_ids, int32_t count) {
  freq_add(ctx, layer, expert_ids, count);
}
void ds4_gpu_reset(Ds4GpuContext* ctx) { reset(ctx); }
int ds4_gpu_truncate_prefix(Ds4GpuContext* ctx) { return truncate_prefix(ctx); }
int ds4_gpu_register_expert_buffers(Ds4GpuContext* ctx, void* const* host_buffers, int32_t count,
                                    uint64_t bytes) {
  return register_expert_buffers(ctx, host_buffers, count, bytes);
}
int ds4_gpu_run_staged_experts(Ds4GpuContext* ctx, const uint64_t* expert_addresses,
                               const float* weights, int32_t count, int32_t n_embd, int32_t n_ff,
                               uint64_t gate_bytes, uint64_t up_bytes, uint64_t expert_bytes,
                               int32_t gate_type, int32_t up_type, int32_t down_type, float* output,
                               int32_t synchronize) {
  return run_staged_experts(
      ctx, StagedExperts{expert_addresses, weights, count, n_embd, n_ff, gate_bytes, up_bytes,
                         expert_bytes, gate_type, up_type, down_type, output, synchronize});
}
