/*
 * Out-of-line members of NativeEngine: the constructor takes ownership of its parts, cache seeding
 * turns a profile into the backend's seed plan, and the token helpers forward to the tokenizer.
 */
#include "engine/native_engine.h"

#include <utility>

namespace parvelin {

NativeEngine::NativeEngine(LoadSettings settings, BackendSelection selection, Tokenizer tokenizer,
                           std::unique_ptr<Backend> backend, uint64_t vocab_size)
    : settings_(std::move(settings)),
      selection_(std::move(selection)),
      tokenizer_(std::move(tokenizer)),
      backend_(std::move(backend)),
      vocab_size_(vocab_size) {}

EngineResult<uint64_t> NativeEngine::seed_cache_from_profile(const FrequencyProfile* profile) {
  // Without a profile both plan pointers are null and the backend seeds by its own rule.
  if (!profile) return backend_->seed_cache(nullptr, nullptr);
  auto plan = profile->seed_plan();
  // A profile whose seed plan cannot be built fails untyped, with only the plan's message.
  if (!plan) return engine_fail(plan.error().message());
  return backend_->seed_cache(&plan->expert_ids, &plan->layer_offsets);
}

std::optional<TokenId> NativeEngine::token_id(std::string_view text) const {
  return tokenizer_.token_id(text);
}

std::string NativeEngine::token_text(int64_t id) const {
  // The sign is checked before the cast, so a negative id cannot wrap to a huge index; with 1000
  // entries, ids -1 and 1000 both give empty text.
  if (id < 0 || static_cast<uint64_t>(id) >= tokenizer_.vocab_size()) return {};
  return std::string(tokenizer_.token_text(id));
}

std::vector<TokenId> NativeEngine::encode(std::string_view text) const {
  return tokenizer_.encode(text);
}

}  // namespace parvelin
