/*
 * Binds the GLM native entry points into a NativeFamily table that the shared native-backend
 * loader and device probe drive. Each lambda casts the opaque handle back to GlmNativeHandle and
 * forwards to the matching native call. The accessors read fields of the handle's model, and the
 * GPU control entries point straight at the shared g52_gpu functions.
 */
#include "backends/glm52/glm_backend.h"

#include "backends/common/native_backend.h"
#include "backends/glm52/native_api.h"
#include "backends/shared_gpu/g52_gpu.h"

namespace parvelin::glm52 {
namespace {

GlmNativeHandle* handle_of(void* h) { return static_cast<GlmNativeHandle*>(h); }
// The handle must be non-null and have its model set; neither is checked here.
const GlmNativeModel& model_of(const void* h) {
  return *static_cast<const GlmNativeHandle*>(h)->model;
}

// A single table for the process, passed by reference to every load and probe.
const backends::NativeFamily kGlmFamily{
    .name = "GLM",
    .load = [](const char* path, int32_t device) -> void* {
      return glm52_native_load(path, device);
    },
    .free = [](void* h) { glm52_native_free(handle_of(h)); },
    .forward = [](void* h, uint32_t token, uint32_t position) {
      return glm52_native_forward(handle_of(h), token, position);
    },
    .prefill =
        [](void* h, const uint32_t* tokens, int32_t count, int32_t start,
           const std::atomic<bool>* a, const std::atomic<bool>* b) {
          // Both atomic flags are passed to the native prefill unchanged.
          return glm52_native_prefill(handle_of(h), tokens, count, start, a, b);
        },
    .seed =
        [](void* h, const uint16_t* ids, const uint32_t* offsets, uint32_t layers,
           uint32_t entries) {
          return glm52_native_seed(handle_of(h), ids, offsets, layers, entries);
        },
    .stats =
        [](const void* h, uint64_t* hits, uint64_t* misses, uint64_t* subs, uint64_t* avoided) {
          glm52_native_stats(static_cast<const GlmNativeHandle*>(h), hits, misses, subs, avoided);
        },
    .probe = glm52_native_probe,
    .gpu = [](const void* h) { return model_of(h).gpu.get(); },
    .runtime = [](const void* h) { return model_of(h).expert_runtime.get(); },
    .vocab_size = [](const void* h) { return uint64_t{model_of(h).vocab_size}; },
    .context_size = [](const void* h) { return uint64_t{model_of(h).ctx_len}; },
    .gpu_set_device = g52_gpu_set_device,
    .gpu_last_error = g52_gpu_last_error,
    .gpu_reset = g52_gpu_reset,
    .gpu_truncate_prefix = g52_gpu_truncate_prefix,
    .gpu_freq_enable = g52_gpu_freq_enable,
    .gpu_freq_dims = g52_gpu_freq_dims,
    .gpu_freq_counts = g52_gpu_freq_counts,
    .prefill_needs_fallback =
        [](void* h) { return glm52_prefill_needs_fallback(handle_of(h)->model.get()); },
};

}  // namespace

// Loading, error mapping and settings handling are left to the shared loader, driven by this
// family's table.
EngineResult<std::unique_ptr<Backend>> load_glm_backend(const BackendDescriptor& descriptor,
                                                        const std::string& model_path,
                                                        const LoadSettings& settings) {
  return backends::load_native_backend(kGlmFamily, descriptor, model_path, settings);
}

// The device probe also goes through the shared code with the same table.
EngineResult<RuntimeProbe> probe_glm_device(int32_t device_index) {
  return backends::probe_native_device(kGlmFamily, device_index);
}

}  // namespace parvelin::glm52
