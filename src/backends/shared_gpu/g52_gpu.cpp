/*
 * Gives the GLM-5.2 entry points declared in g52_gpu.h as one-line forwards to the shared
 * routines, passing the context pointer through as received. Only init fixes the model family.
 * run_staged_experts is the one wrapper that reshapes its arguments, packing the flat list into a
 * StagedExperts for the shared code.
 */
#include "backends/shared_gpu/g52_gpu.h"

#include "backends/shared_gpu/expert_bridge.h"

using namespace parvelin::shared_gpu;

// Fixes Family::Glm here. The staging path accepts MXFP4 experts only for the Ds4 family, so
// contexts made here use only the Q2_K or K-quant expert paths.
GlmGpuContext* g52_gpu_init(int32_t device) { return init(Family::Glm, device); }
void g52_gpu_free(GlmGpuContext* ctx) { release(ctx); }
int g52_gpu_set_device(GlmGpuContext* ctx) { return set_device(ctx); }
int32_t g52_gpu_last_error(GlmGpuContext* ctx, char* buffer, size_t size) {
  return last_error(ctx, buffer, size);
}
int32_t g52_gpu_device_arch(int32_t device, char* buffer, size_t size) {
  return device_arch(device, buffer, size);
}
void g52_gpu_sync(GlmGpuContext* ctx) { sync(ctx); }
void g52_gpu_set_cache_target_mb(GlmGpuContext* ctx, int32_t mib) { set_cache_target_mb(ctx, mib); }
void g52_gpu_set_expert_runtime(GlmGpuContext* ctx, void* runtime) {
  set_expert_runtime(ctx, runtime);
}
int g52_gpu_miss_slab_reserve(GlmGpuContext* ctx, int32_t slots, uint64_t slot_bytes) {
  return miss_slab_reserve(ctx, slots, slot_bytes);
}
void* g52_gpu_miss_slab_upload(GlmGpuContext* ctx, int32_t slot, const void* host, uint64_t bytes) {
  return miss_slab_upload(ctx, slot, host, bytes);
}
// Counting stays off until this is called. freq_counts returns null before then, and freq_add
// ignores calls.
void g52_gpu_freq_enable(GlmGpuContext* ctx) { freq_enable(ctx); }
uint32_t* g52_gpu_freq_counts(GlmGpuContext* ctx) { return freq_counts(ctx); }
void g52_gpu_freq_dims(GlmGpuContext* ctx, int32_t* rows, int32_t* experts) {
  freq_dims(ctx, rows, experts);
}
void g52_gpu_freq_add(GlmGpuContext* ctx, int32_t layer, const int32_t* expert_ids, int32_t count) {
  freq_add(ctx, layer, expert_ids, count);
}
void g52_gpu_reset(GlmGpuContext* ctx) { reset(ctx); }
int g52_gpu_truncate_prefix(GlmGpuContext* ctx) { return truncate_prefix(ctx); }
int g52_gpu_register_expert_buffers(GlmGpuContext* ctx, void* const* host_buffers, int32_t count,
                                    uint64_t bytes) {
  return register_expert_buffers(ctx, host_buffers, count, bytes);
}
int g52_gpu_run_staged_experts(GlmGpuContext* ctx, const uint64_t* expert_addresses,
                               const float* weights, int32_t count, int32_t n_embd, int32_t n_ff,
                               uint64_t gate_bytes, uint64_t up_bytes, uint64_t expert_bytes,
                               int32_t gate_type, int32_t up_type, int32_t down_type, float* output,
                               int32_t synchronize) {
  // The braces fill StagedExperts fields in declaration order. Several neighbouring fields share a
  // type, so reordering either list would compile and still mismatch values.
  return run_staged_experts(
      ctx, StagedExperts{expert_addresses, weights, count, n_embd, n_ff, gate_bytes, up_bytes,
                         expert_bytes, gate_type, up_type, down_type, output, synchronize});
}
int g52_gpu_compute_experts(GlmGpuContext* ctx, const uint64_t* expert_addresses,
                            const float* weights, int32_t first, int32_t count, int32_t n_embd,
                            int32_t n_ff, uint64_t gate_bytes, uint64_t up_bytes,
                            int32_t quantize_input) {
  // Fills result slots only. A combine_experts call is needed afterwards to produce d_ffn_out.
  return compute_experts(ctx, expert_addresses, weights, first, count, n_embd, n_ff, gate_bytes,
                         up_bytes, quantize_input);
}
void g52_gpu_combine_experts(GlmGpuContext* ctx, int32_t count) { combine_experts(ctx, count); }
