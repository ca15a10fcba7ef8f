/*
 * Runs a prompt through a family's prefill in steps. First come argument, switch and context
 * checks, then the chunk limit from the settings, then a loop in which the step rule picks each
 * length, the device is selected and the family's step function runs. The step rule can also be
 * replayed without a model through prefill_walk, which yields the same positions and lengths the
 * run loop would use. Only the last step's logits are kept.
 */
#include "backends/common/native_prefill.h"

#include <algorithm>
#include <cstdlib>

#include "settings/setting_keys.h"
#include "settings/settings_c.h"

namespace parvelin::backends {
namespace {

// Used when the chunk setting is missing, not a number or not positive.
constexpr int32_t kDefaultChunk = 2048;
constexpr int32_t kGroup = 4;     // rows of one ratio-4 compressed entry
constexpr int32_t kBlock = 128;   // rows of one ratio-128 compressed entry

}  // namespace

bool prefill_cancelled(const std::atomic<bool>* a, const std::atomic<bool>* b) {
  // A null first flag means nothing can cancel; the second flag is read only alongside a non-null
  // first.
  if (a == nullptr) return false;
  return a->load(std::memory_order_relaxed) || (b != nullptr && b->load(std::memory_order_relaxed));
}

int32_t plain_prefill_step(int32_t, int32_t remaining, int32_t chunk) {
  return std::min(chunk, remaining);
}

int32_t aligned_prefill_step(int32_t position, int32_t remaining, int32_t chunk) {
  int32_t g = std::min(chunk, remaining);
  if (g < 2) return g;
  // Position 6, 100 left, chunk 2048: 6 % 4 is 2, so the step is min(100, 2) = 2 and ends on 8. At
  // position 8, 8 % 128 is 8, so the step is min(120, 100) = 100 and ends on 108.
  if (position % kGroup != 0) return std::min(g, kGroup - position % kGroup);
  if (position % kBlock != 0) {
    if (g >= kGroup) g = std::min(kBlock - position % kBlock, g / kGroup * kGroup);
    return g;
  }
  // At a block start with 300 tokens allowed, this gives 256; the 44 left go in the following
  // steps.
  if (g >= kBlock) return g / kBlock * kBlock;
  if (g >= kGroup) return g / kGroup * kGroup;
  return g;
}

std::vector<PrefillStep> prefill_walk(int32_t start, int32_t count, int32_t chunk,
                                      PrefillStepRule rule) {
  std::vector<PrefillStep> steps;
  for (int32_t offset = 0; offset < count;) {
    const int32_t length = rule(start + offset, count - offset, chunk);
    steps.push_back({start + offset, length});
    offset += length;
  }
  return steps;
}

int32_t prefill_chunk_length(int32_t count) {
  const char* protect = settings_get_c(settings::kPrefillWeightProtectKey);
  if (protect != nullptr && *protect != '\0') {
    const float v = std::strtof(protect, nullptr);
    // A protect value that parses to zero, a negative number or NaN lifts the limit, so the whole
    // prompt is one step.
    if (!(v > 0.0f)) return count;
  }
  const char* chunk = settings_get_c(settings::kPrefillChunkKey);
  const int32_t c = chunk != nullptr && std::atoi(chunk) > 0 ? std::atoi(chunk) : kDefaultChunk;
  return std::min(c, count);
}

const float* run_native_prefill(const NativePrefill& run, const uint32_t* tokens, int32_t count,
                                int32_t start, const std::atomic<bool>* cancel_a,
                                const std::atomic<bool>* cancel_b) {
  if (start < 0 || count <= 0 || tokens == nullptr || prefill_cancelled(cancel_a, cancel_b)) {
    return nullptr;
  }
  if (const char* v = settings_get_c(settings::kBatchedPrefillKey);
      v != nullptr && std::atoi(v) == 0) {
    return nullptr;
  }
  // Widened to 64 bits so that start + count cannot overflow before the comparison.
  if (uint64_t{run.context_length} < uint64_t(start) + uint64_t(count)) return nullptr;
  const int32_t chunk = prefill_chunk_length(count);
  const float* logits = nullptr;
  for (int32_t offset = 0; offset < count;) {
    if (prefill_cancelled(cancel_a, cancel_b)) return nullptr;
    const int32_t length = run.rule(start + offset, count - offset, chunk);
    if (run.set_device(run.gpu) != 0) return nullptr;
    logits = run.step(tokens + offset, length, start + offset);
    if (logits == nullptr) return nullptr;
    offset += length;
  }
  // Cancellation seen after the last step still discards the finished logits.
  return prefill_cancelled(cancel_a, cancel_b) ? nullptr : logits;
}

}  // namespace parvelin::backends
