/*
 * Turns a failed GPU entry into an ExecutionFailed error. The context's pending text goes into a
 * zeroed 512-byte buffer and is appended only when last_error reports nonzero and the text is not
 * empty.
 */
#include "backends/qwen35moe/qwen_gpu_error.h"

#include <string>

namespace parvelin::qwen35moe {

NativeEngineError qwen_gpu_error(const QwenGpuTable& gpu, QwenGpuContext* ctx,
                                 std::string_view what) {
  char text[512] = {};
  const bool pending = gpu.last_error(ctx, text, sizeof text) != 0;
  std::string message = "Qwen backend " + std::string(what) + " failed";
  if (pending && text[0] != '\0') message += std::string(": ") + text;
  return NativeEngineError::of(NativeErrorKind::ExecutionFailed, std::move(message));
}

}  // namespace parvelin::qwen35moe
