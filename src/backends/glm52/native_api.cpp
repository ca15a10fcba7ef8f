/*
 * Entry points over a heap-allocated GlmNativeHandle that owns one GlmNativeModel. Each noexcept
 * wrapper except stats catches any exception and calls std::abort, so none leaves these functions.
 * A null handle or an empty model yields nullptr or -1. Forward and prefill select the model's GPU
 * device before stepping.
 */
#include "backends/glm52/native_api.h"

#include <cstdlib>

#include "backends/common/native_prefill.h"
#include "backends/glm52/forward_step.h"
#include "backends/glm52/model_load.h"
#include "backends/shared_gpu/g52_gpu.h"

namespace parvelin::glm52 {

GlmNativeHandle* glm52_native_load(const char* path, int32_t device) noexcept {
  try {
    if (path == nullptr) return nullptr;
    auto model = glm52_load_native_model(path, device);
    if (!model) return nullptr;
    // The caller owns the handle and releases it with glm52_native_free.
    return new GlmNativeHandle{std::move(model)};
  } catch (...) {
    std::abort();
  }
}

void glm52_native_free(GlmNativeHandle* handle) noexcept {
  if (handle == nullptr) return;
  // The model free accepts a null model, so a handle whose model was already moved out is still
  // deleted.
  glm52_free_native_model(std::move(handle->model));
  delete handle;
}

int glm52_native_probe(int32_t device, RuntimeInfo* info, char* error, size_t length) noexcept {
  try {
    return glm52_runtime_probe(device, info, error, length);
  } catch (...) {
    std::abort();
  }
}

const float* glm52_native_forward(GlmNativeHandle* handle, uint32_t token,
                                  uint32_t position) noexcept {
  try {
    if (handle == nullptr || !handle->model) return nullptr;
    // A failed device switch returns nullptr without running the step.
    if (g52_gpu_set_device(handle->model->gpu.get()) != 0) return nullptr;
    return glm52_forward(handle->model.get(), token, static_cast<int32_t>(position));
  } catch (...) {
    std::abort();
  }
}

const float* glm52_native_prefill(GlmNativeHandle* handle, const uint32_t* tokens, int32_t count,
                                  int32_t start, const std::atomic<bool>* cancel_a,
                                  const std::atomic<bool>* cancel_b) noexcept {
  try {
    if (handle == nullptr || !handle->model) return nullptr;
    GlmNativeModel* model = handle->model.get();
    backends::NativePrefill run;
    run.context_length = model->ctx_len;
    run.gpu = model->gpu.get();
    run.set_device = g52_gpu_set_device;
    // A one-token span runs the decode step; longer spans run the batched prefill, which also gets
    // the cancel flags.
    run.step = [&](const uint32_t* at, int32_t length, int32_t position) -> const float* {
      return length == 1 ? glm52_forward(model, *at, position)
                         : glm52_prefill(model, at, length, position, cancel_a, cancel_b);
    };
    return backends::run_native_prefill(run, tokens, count, start, cancel_a, cancel_b);
  } catch (...) {
    std::abort();
  }
}

int32_t glm52_native_seed(GlmNativeHandle* handle, const uint16_t* ids, const uint32_t* offsets,
                          uint32_t layer_count, uint32_t entry_count) noexcept {
  try {
    if (handle == nullptr || !handle->model) return -1;
    return g52_gpu_seed(handle->model.get(), ids, offsets, layer_count, entry_count);
  } catch (...) {
    std::abort();
  }
}

void glm52_native_stats(const GlmNativeHandle* handle, uint64_t* hits, uint64_t* misses,
                        uint64_t* car_substitutions, uint64_t* car_avoided) noexcept {
  // A null handle passes a null model, which the statistics call turns into a null runtime.
  glm52_cache_stats(handle != nullptr ? handle->model.get() : nullptr, hits, misses,
                    car_substitutions, car_avoided);
}

}  // namespace parvelin::glm52
