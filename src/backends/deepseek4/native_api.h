// The flat interface between the DeepSeek-4 adapter and its driver: plain values, null pointers
// or negative numbers on failure; the diagnostics are lines on standard error or the GPU
// context's recorded error.
#pragma once

#include <atomic>
#include <cstdint>

#include "backends/deepseek4/model_records.h"
#include "engine/runtime_info.h"

namespace parvelin::deepseek4 {

struct Ds4NativeHandle {
  std::unique_ptr<Ds4NativeModel> model;
};

Ds4NativeHandle* ds4_native_load(const char* path, int32_t device) noexcept;
void ds4_native_free(Ds4NativeHandle* handle) noexcept;
int ds4_native_probe(int32_t device, RuntimeInfo* info, char* error, size_t length) noexcept;
const float* ds4_native_forward(Ds4NativeHandle* handle, uint32_t token,
                                uint32_t position) noexcept;
// The flags are given together or not at all; either set means cancelled. Unless
// DORV_DS4_COMP_ATTN is 0, steps are aligned to the compressed-attention boundaries.
const float* ds4_native_prefill(Ds4NativeHandle* handle, const uint32_t* tokens, int32_t count,
                                int32_t start, const std::atomic<bool>* cancel_a,
                                const std::atomic<bool>* cancel_b) noexcept;
int32_t ds4_native_seed(Ds4NativeHandle* handle, const uint16_t* ids, const uint32_t* offsets,
                        uint32_t layer_count, uint32_t entry_count) noexcept;
void ds4_native_stats(const Ds4NativeHandle* handle, uint64_t* hits, uint64_t* misses,
                      uint64_t* car_substitutions, uint64_t* car_avoided) noexcept;

}  // namespace parvelin::deepseek4
