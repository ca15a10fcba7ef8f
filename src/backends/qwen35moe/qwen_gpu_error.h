// The driver's error after a failed GPU entry, built from the context's pending text.
#pragma once

#include <string_view>

#include "backends/qwen35moe/qwen_gpu_table.h"
#include "engine/native_engine_error.h"

namespace parvelin::qwen35moe {

// "Qwen backend <what> failed: <text>", or "Qwen backend <what> failed" when no text is pending;
// ExecutionFailed. Takes the pending text.
NativeEngineError qwen_gpu_error(const QwenGpuTable& gpu, QwenGpuContext* ctx,
                                 std::string_view what);

}  // namespace parvelin::qwen35moe
