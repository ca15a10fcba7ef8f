// The Qwen3.5-MoE device probe: a flat entry that fills the fixed runtime-info record without a
// GPU context, and the driver's reading of it as the factory's probe result.
#pragma once

#include <cstdint>

#include "engine/native_engine_error.h"
#include "engine/runtime_info.h"

extern "C" {
// 0 on success, -1 on failure. The message (empty on success) goes to the error buffer when one
// is given; the record is written only on success and only when its size field is 184. The
// calling thread's current device is left as it was.
int32_t q35_gpu_probe(int32_t device, parvelin::RuntimeInfo* info, char* error,
                      uint64_t error_size);
}

namespace parvelin::qwen35moe {

inline constexpr uint64_t kProbeErrorBytes = 512;

using QwenProbeEntry = int32_t (*)(int32_t device, RuntimeInfo* info, char* error,
                                   uint64_t error_size);

// "Qwen runtime probe failed: <message>" (ExecutionFailed) when the probe fails.
EngineResult<RuntimeProbe> qwen_runtime_probe(int32_t device, QwenProbeEntry entry = q35_gpu_probe);

}  // namespace parvelin::qwen35moe
