// A model family's flat native interface behind the backend interface: typed errors with fixed
// texts naming the family, the causal position, argument checks and the backend's own settings
// installed around every native call. GLM-5.2 and DeepSeek-4 are two tables of this one adapter.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "backends/shared_gpu/context.h"
#include "engine/backend.h"
#include "engine/runtime_info.h"
#include "runtime/expert_runtime.h"

namespace parvelin::backends {

using NativeGpu = shared_gpu::GpuContext;

// What the adapter needs of one family. The handle is opaque to the adapter; every function
// that takes one is called with the handle `load` returned.
struct NativeFamily {
  const char* name;  // "GLM", "DeepSeek": the backend's name in every message

  void* (*load)(const char* path, int32_t device);
  void (*free)(void* handle);
  const float* (*forward)(void* handle, uint32_t token, uint32_t position);
  // The flags are given together or not at all; either set means cancelled.
  const float* (*prefill)(void* handle, const uint32_t* tokens, int32_t count, int32_t start,
                          const std::atomic<bool>* cancel_a, const std::atomic<bool>* cancel_b);
  int32_t (*seed)(void* handle, const uint16_t* ids, const uint32_t* offsets,
                  uint32_t layer_count, uint32_t entry_count);
  void (*stats)(const void* handle, uint64_t* hits, uint64_t* misses,
                uint64_t* car_substitutions, uint64_t* car_avoided);
  int (*probe)(int32_t device, RuntimeInfo* info, char* error, size_t length);

  // The loaded model's parts.
  NativeGpu* (*gpu)(const void* handle);
  runtime::ExpertRuntime* (*runtime)(const void* handle);
  uint64_t (*vocab_size)(const void* handle);
  uint64_t (*context_size)(const void* handle);

  // The family's build of the GPU host routines.
  int (*gpu_set_device)(NativeGpu* ctx);
  int32_t (*gpu_last_error)(NativeGpu* ctx, char* buffer, size_t size);
  void (*gpu_reset)(NativeGpu* ctx);
  int (*gpu_truncate_prefix)(NativeGpu* ctx);
  void (*gpu_freq_enable)(NativeGpu* ctx);
  void (*gpu_freq_dims)(NativeGpu* ctx, int32_t* rows, int32_t* experts);
  uint32_t* (*gpu_freq_counts)(NativeGpu* ctx);

  // True when the batched prefill must be left to per-token decoding; null: never.
  bool (*prefill_needs_fallback)(void* handle) = nullptr;
  // The family keeps no shorter prefix: a truncation resets the whole causal state, which then
  // keeps 0 tokens ("logical prefix reset").
  bool truncation_resets = false;
};

EngineResult<std::unique_ptr<Backend>> load_native_backend(const NativeFamily& family,
                                                           const BackendDescriptor& descriptor,
                                                           const std::string& model_path,
                                                           const LoadSettings& settings);

EngineResult<RuntimeProbe> probe_native_device(const NativeFamily& family, int32_t device_index);

}  // namespace parvelin::backends
