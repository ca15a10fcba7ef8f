/*
 * Exposes the DeepSeek-4 native entry points as one function table that the shared native-backend
 * adapter drives to load, run and query the model. Load and probe both pass through that table.
 * Each entry gets back the opaque pointer the load entry returned and casts it to a
 * Ds4NativeHandle before forwarding. The gpu, runtime, vocabulary and context queries read fields
 * of the model that handle points to, so the pointer must come from load and must not have been
 * freed yet.
 */
#include "backends/deepseek4/ds4_backend.h"

#include "backends/common/native_backend.h"
#include "backends/deepseek4/native_api.h"
#include "backends/deepseek4/prefill_step.h"
#include "backends/shared_gpu/ds4_gpu.h"

namespace parvelin::deepseek4 {
namespace {

// A plain cast; it relies on h being a handle created by ds4_native_load.
Ds4NativeHandle* handle_of(void* h) { return static_cast<Ds4NativeHandle*>(h); }
// Dereferences the handle's model pointer, so both the handle and its model must be non-null.
const Ds4NativeModel& model_of(const void* h) {
  return *static_cast<const Ds4NativeHandle*>(h)->model;
}

// Every entry here is the DeepSeek-4 implementation of one slot of the shared adapter. The prefill
// entry passes its two atomic flags through unchanged.
const backends::NativeFamily kDs4Family{
    .name = "DeepSeek",
    .load = [](const char* path, int32_t device) -> void* {
      return ds4_native_load(path, device);
    },
    .free = [](void* h) { ds4_native_free(handle_of(h)); },
    .forward = [](void* h, uint32_t token, uint32_t position) {
      return ds4_native_forward(handle_of(h), token, position);
    },
    .prefill =
        [](void* h, const uint32_t* tokens, int32_t count, int32_t start,
           const std::atomic<bool>* a, const std::atomic<bool>* b) {
          return ds4_native_prefill(handle_of(h), tokens, count, start, a, b);
        },
    .seed =
        [](void* h, const uint16_t* ids, const uint32_t* offsets, uint32_t layers,
           uint32_t entries) {
          return ds4_native_seed(handle_of(h), ids, offsets, layers, entries);
        },
    .stats =
        [](const void* h, uint64_t* hits, uint64_t* misses, uint64_t* subs, uint64_t* avoided) {
          ds4_native_stats(static_cast<const Ds4NativeHandle*>(h), hits, misses, subs, avoided);
        },
    .probe = ds4_native_probe,
    .gpu = [](const void* h) { return model_of(h).gpu.get(); },
    .runtime = [](const void* h) { return model_of(h).expert_runtime.get(); },
    .vocab_size = [](const void* h) { return uint64_t{model_of(h).vocab_size}; },
    .context_size = [](const void* h) { return uint64_t{model_of(h).ctx_len}; },
    .gpu_set_device = ds4_gpu_set_device,
    .gpu_last_error = ds4_gpu_last_error,
    .gpu_reset = ds4_gpu_reset,
    .gpu_truncate_prefix = ds4_gpu_truncate_prefix,
    .gpu_freq_enable = ds4_gpu_freq_enable,
    .gpu_freq_dims = ds4_gpu_freq_dims,
    .gpu_freq_counts = ds4_gpu_freq_counts,
    .prefill_needs_fallback = [](void* h) { return ds4_prefill_needs_fallback(&model_of(h)); },
    .truncation_resets = true,
};

}  // namespace

EngineResult<std::unique_ptr<Backend>> load_ds4_backend(const BackendDescriptor& descriptor,
                                                        const std::string& model_path,
                                                        const LoadSettings& settings) {
  // Loading is handled entirely by the shared adapter, which calls back into this table.
  return backends::load_native_backend(kDs4Family, descriptor, model_path, settings);
}

EngineResult<RuntimeProbe> probe_ds4_device(int32_t device_index) {
  // The probe goes through the same table, so the device is checked by ds4_native_probe.
  return backends::probe_native_device(kDs4Family, device_index);
}

}  // namespace parvelin::deepseek4
