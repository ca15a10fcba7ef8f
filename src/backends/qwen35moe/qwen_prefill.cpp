// The prefill operation: the refusals that change nothing, then the batched pass on the GPU. A
// GPU table without the batched prefill entries declines, and the caller feeds the tokens one
// decode step at a time.
#include <limits>
#include <string>

#include "backends/qwen35moe/qwen_backend.h"

namespace parvelin::qwen35moe {

EngineResult<PrefillLogits> QwenBackend::prefill(const std::vector<TokenId>& tokens,
                                                 int32_t start_position,
                                                 std::optional<CancelFlags> cancel) {
  if (tokens.empty()) {
    return engine_fail(NativeErrorKind::InvalidInput, "cannot prefill an empty token sequence");
  }
  if (!settings_.batched_prefill) {
    return engine_fail(NativeErrorKind::InvalidInput,
                       "Qwen production sessions require native GPU prefill");
  }
  if (cancel && cancel->any_set()) {
    return engine_fail(NativeErrorKind::Cancelled, "prefill was cancelled");
  }
  if (poisoned_) {
    return engine_fail(NativeErrorKind::ExecutionFailed,
                       "Qwen session has a partial failed token; reset it before continuing");
  }
  if (start_position != position_) {
    return engine_fail(NativeErrorKind::InvalidInput,
                       "Qwen recurrent state expects position " + std::to_string(position_) +
                           ", got " + std::to_string(start_position));
  }
  if (tokens.size() > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
    return engine_fail(NativeErrorKind::InvalidInput, "prefill token count exceeds i32");
  }
  int32_t end = 0;
  if (__builtin_add_overflow(start_position, static_cast<int32_t>(tokens.size()), &end)) {
    return engine_fail(NativeErrorKind::InvalidInput, "prefill position overflow");
  }
  // Declined: no batched prefill entries in this GPU table.
  return PrefillLogits{};
}

}  // namespace parvelin::qwen35moe
