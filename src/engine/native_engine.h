// The single object through which a program drives one loaded model: it owns the selection, the
// tokenizer and the backend, forwards every model operation, and passes backend failures on with
// their message and kind.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/backend.h"
#include "engine/backend_registry.h"
#include "engine/tokenizer.h"
#include "settings/load_settings.h"
#include "storage/frequency_profile.h"

namespace parvelin {

class NativeEngine {
 public:
  // `vocab_size` is the size on which tokenizer and backend agreed when the model was loaded.
  NativeEngine(LoadSettings settings, BackendSelection selection, Tokenizer tokenizer,
               std::unique_ptr<Backend> backend, uint64_t vocab_size);

  const LoadSettings& settings() const { return settings_; }
  const BackendSelection& selection() const { return selection_; }
  const Tokenizer& tokenizer() const { return tokenizer_; }
  uint64_t vocab_size() const { return vocab_size_; }

  const BackendDescriptor& descriptor() const { return selection_.descriptor(); }
  uint64_t context_size() const { return backend_->context_size(); }
  EngineResult<void> reset() { return backend_->reset(); }
  EngineResult<uint64_t> restore_prefix(uint64_t keep) { return backend_->restore_prefix(keep); }
  EngineResult<void> checkpoint_prefix() { return backend_->checkpoint_prefix(); }
  EngineResult<void> set_prompt_length(uint64_t length) {
    return backend_->set_prompt_length(length);
  }
  EngineResult<PrefillLogits> prefill(const std::vector<TokenId>& tokens, int32_t start_position,
                                      std::optional<CancelFlags> cancel = std::nullopt) {
    return backend_->prefill(tokens, start_position, cancel);
  }
  // The measuring programs' prefill: nothing can cancel it, and declining stays the only way a
  // caller learns that batched prefill is unavailable.
  EngineResult<PrefillLogits> prefill_at(const std::vector<TokenId>& tokens,
                                         int32_t start_position) {
    return backend_->prefill(tokens, start_position, std::nullopt);
  }
  EngineResult<std::vector<float>> forward(TokenId token, int32_t position) {
    return backend_->forward(token, position);
  }
  CacheStats cache_stats() const { return backend_->cache_stats(); }

  // Seeds the expert cache from a profile already mapped onto the model's MoE rows; without a
  // profile the backend seeds by its own rule.
  EngineResult<uint64_t> seed_cache_from_profile(const FrequencyProfile* profile);

  std::optional<TokenId> token_id(std::string_view text) const;
  // The token's raw bytes; empty for a negative or out-of-range id.
  std::string token_text(int64_t id) const;
  std::vector<TokenId> encode(std::string_view text) const;

 private:
  LoadSettings settings_;
  BackendSelection selection_;
  Tokenizer tokenizer_;
  std::unique_ptr<Backend> backend_;
  uint64_t vocab_size_;
};

}  // namespace parvelin
