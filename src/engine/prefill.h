// The one prefill every program runs: the backend's batched prefill, and when the backend declines
// it (an answer without logits), the same positions fed one decode step at a time. Callers keep
// their own session state, clocks, checks and messages in the hooks.
#pragma once

#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "common/result.h"

namespace parvelin {

enum class PrefillPath { kBatched, kTokenByToken };

struct PrefillRun {
  PrefillPath path = PrefillPath::kBatched;
  std::vector<float> logits;  // of the last position
};

// `batched` is the batched prefill's answer. When it holds no logits, `declined()` runs once (a
// caller resets its session or restarts its clock there) and then `step(i)` for each of the
// `count` positions in order, returning that decode step's logits. Each hook returns a Result with
// the error type E; the first failure ends the prefill and is returned as it came.
template <class E, class Declined, class Step>
Result<PrefillRun, E> finish_prefill(std::optional<std::vector<float>> batched, std::size_t count,
                                     Declined&& declined, Step&& step) {
  if (batched) return PrefillRun{PrefillPath::kBatched, std::move(*batched)};
  if (auto ready = declined(); !ready) return unexpected(std::move(ready).error());
  PrefillRun run{PrefillPath::kTokenByToken, {}};
  for (std::size_t i = 0; i < count; ++i) {
    auto logits = step(i);
    if (!logits) return unexpected(std::move(logits).error());
    run.logits = std::move(*logits);
  }
  return run;
}

}  // namespace parvelin
