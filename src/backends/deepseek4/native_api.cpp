/*
 * Puts the DeepSeek-4 model load, decode step, batched prefill, expert-cache seed and cache
 * statistics behind noexcept entry points that return plain values. Every entry point but free and
 * stats wraps its work in a try block that aborts the process on any exception. The handle owns
 * the loaded model from load until free. Forward and prefill both reach ds4_forward; prefill also
 * drives the batched ds4_prefill through the shared chunking loop.
 */
#include "backends/deepseek4/native_api.h"

#include <cstdlib>

#include "backends/common/native_prefill.h"
#include "backends/deepseek4/decode_step.h"
#include "backends/deepseek4/model_load.h"
#include "backends/deepseek4/prefill_step.h"
#include "backends/deepseek4/settings_keys.h"
#include "backends/shared_gpu/ds4_gpu.h"
#include "settings/settings_c.h"

namespace parvelin::deepseek4 {

Ds4NativeHandle* ds4_native_load(const char* path, int32_t device) noexcept {
  try {
    if (path == nullptr) return nullptr;
    auto model = ds4_load_native_model(path, device);
    if (!model) return nullptr;
    // The handle takes ownership of the model; only ds4_native_free releases it.
    return new Ds4NativeHandle{std::move(model)};
  } catch (...) {
    std::abort();
  }
}

void ds4_native_free(Ds4NativeHandle* handle) noexcept {
  if (handle == nullptr) return;
  // The model goes to ds4_free_native_model first; the handle is deleted only afterwards.
  ds4_free_native_model(std::move(handle->model));
  delete handle;
}

int ds4_native_probe(int32_t device, RuntimeInfo* info, char* error, size_t length) noexcept {
  try {
    return ds4_runtime_probe(device, info, error, length);
  } catch (...) {
    std::abort();
  }
}

const float* ds4_native_forward(Ds4NativeHandle* handle, uint32_t token,
                                uint32_t position) noexcept {
  try {
    if (handle == nullptr || !handle->model) return nullptr;
    // The model's GPU device is selected before every step; a nonzero result returns null without
    // running the step.
    if (ds4_gpu_set_device(handle->model->gpu.get()) != 0) return nullptr;
    return ds4_forward(handle->model.get(), static_cast<int32_t>(token),
                       static_cast<int32_t>(position));
  } catch (...) {
    std::abort();
  }
}

const float* ds4_native_prefill(Ds4NativeHandle* handle, const uint32_t* tokens, int32_t count,
                                int32_t start, const std::atomic<bool>* cancel_a,
                                const std::atomic<bool>* cancel_b) noexcept {
  try {
    if (handle == nullptr || !handle->model) return nullptr;
    Ds4NativeModel* model = handle->model.get();
    const char* comp_attn = settings_get_c(kDs4CompAttn);
    backends::NativePrefill run;
    run.context_length = model->ctx_len;
    run.gpu = model->gpu.get();
    run.set_device = ds4_gpu_set_device;
    // Any value that atoi reads as 0, including non-numeric text, selects plain steps; an unset
    // key or any other value selects steps aligned to the compressed-attention boundaries.
    run.rule = comp_attn != nullptr && std::atoi(comp_attn) == 0 ? backends::plain_prefill_step
                                                                 : backends::aligned_prefill_step;
    // A one-token step goes through the decode step. Longer steps go through the batched prefill,
    // which returns null when it cannot run.
    run.step = [&](const uint32_t* at, int32_t length, int32_t position) -> const float* {
      return length == 1 ? ds4_forward(model, static_cast<int32_t>(*at), position)
                         : ds4_prefill(model, at, length, position);
    };
    return backends::run_native_prefill(run, tokens, count, start, cancel_a, cancel_b);
  } catch (...) {
    std::abort();
  }
}

int32_t ds4_native_seed(Ds4NativeHandle* handle, const uint16_t* ids, const uint32_t* offsets,
                        uint32_t layer_count, uint32_t entry_count) noexcept {
  try {
    if (handle == nullptr || !handle->model) return -1;
    return ds4_gpu_seed(handle->model.get(), ids, offsets, layer_count, entry_count);
  } catch (...) {
    std::abort();
  }
}

void ds4_native_stats(const Ds4NativeHandle* handle, uint64_t* hits, uint64_t* misses,
                      uint64_t* car_substitutions, uint64_t* car_avoided) noexcept {
  // A null handle passes a null model through, so ds4_cache_stats decides what to report.
  ds4_cache_stats(handle != nullptr ? handle->model.get() : nullptr, hits, misses,
                  car_substitutions, car_avoided);
}

}  // namespace parvelin::deepseek4
