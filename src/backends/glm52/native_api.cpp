#include "backends/glm52/native_api.h"

#include <cstdlib>
#include <cstring>
#include <exception>

#include "backends/glm52/forward_step.h"
#include "backends/glm52/model_load.h"
#include "backends/shared_gpu/g52_gpu.h"
#include "settings/load_settings.h"
#include "settings/settings_c.h"

namespace parvelin::glm52 {
namespace {

constexpr int32_t kDefaultChunk = 2048;

bool cancelled(const std::atomic<bool>* a, const std::atomic<bool>* b) {
  if (a == nullptr) return false;
  return a->load(std::memory_order_relaxed) || (b != nullptr && b->load(std::memory_order_relaxed));
}

// C atoi of a present setting, or none.
std::optional<int> int_setting(const char* name) {
  const char* v = settings_get_c(name);
  if (v == nullptr) return std::nullopt;
  return std::atoi(v);
}

int32_t chunk_length(int32_t count) {
  const char* protect = settings_get_c(settings::kPrefillWeightProtectKey);
  if (protect != nullptr && *protect != '\0') {
    const float v = std::strtof(protect, nullptr);
    if (!(v > 0.0f)) return count;
  }
  const auto chunk = int_setting(settings::kPrefillChunkKey);
  const int32_t c = chunk && *chunk > 0 ? *chunk : kDefaultChunk;
  return std::min(c, count);
}

}  // namespace

GlmNativeHandle* glm52_native_load(const char* path, int32_t device) noexcept {
  try {
    if (path == nullptr) return nullptr;
    auto model = glm52_load_native_model(path, device);
    if (!model) return nullptr;
    return new GlmNativeHandle{std::move(model)};
  } catch (...) {
    std::abort();
  }
}

void glm52_native_free(GlmNativeHandle* handle) noexcept {
  if (handle == nullptr) return;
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
    if (handle == nullptr || !handle->model || start < 0 || count <= 0 || tokens == nullptr ||
        cancelled(cancel_a, cancel_b)) {
      return nullptr;
    }
    GlmNativeModel* model = handle->model.get();
    if (const auto batched = int_setting(settings::kBatchedPrefillKey); batched && *batched == 0) {
      return nullptr;
    }
    if (uint64_t{model->ctx_len} < uint64_t(start) + uint64_t(count)) return nullptr;
    const int32_t chunk = chunk_length(count);
    const float* logits = nullptr;
    for (int32_t offset = 0; offset < count;) {
      if (cancelled(cancel_a, cancel_b)) return nullptr;
      const int32_t length = std::min(chunk, count - offset);
      if (g52_gpu_set_device(model->gpu.get()) != 0) return nullptr;
      logits = length == 1
                   ? glm52_forward(model, tokens[offset], start + offset)
                   : glm52_prefill(model, tokens + offset, length, start + offset, cancel_a,
                                   cancel_b);
      if (logits == nullptr) return nullptr;
      offset += length;
    }
    return cancelled(cancel_a, cancel_b) ? nullptr : logits;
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
  glm52_cache_stats(handle != nullptr ? handle->model.get() : nullptr, hits, misses,
                    car_substitutions, car_avoided);
}

}  // namespace parvelin::glm52
