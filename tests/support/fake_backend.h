// The one fake backend of the tests: it plays a script. It tracks the tokens its session holds,
// answers every step with logits whose largest entry is the script's next token (all zero when
// that token is outside the vocabulary), fails where told and records each call, cache seeding
// included. It never joins the compiled registry.
#pragma once

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "engine/backend.h"

namespace parvelin::testing {

struct BackendScript {
  // The token the model predicts after the held tokens.
  std::function<TokenId(const std::vector<TokenId>& held)> next = [](const auto&) {
    return TokenId{'x'};
  };
  uint64_t context = 4096;
  bool decline_prefill = false;
  // restore_prefix reports this many tokens more than asked.
  uint64_t extra_kept = 0;
  std::optional<NativeEngineError> restore_error, reset_error, checkpoint_error,
      prompt_length_error, prefill_error, forward_error;
  // Runs before every forward with the call's position; may set flags or wait.
  std::function<void(int32_t)> on_forward;
  // Runs at the start of a batched prefill; a prefill finding a stop flag set then fails.
  std::function<void()> on_prefill;

  // What the backend was asked, in order. A server that runs for long turns the record off: it
  // would grow with every request.
  bool record_calls = true;
  std::vector<TokenId> held;
  std::vector<uint64_t> restores;
  std::vector<std::pair<std::vector<TokenId>, int32_t>> prefills;
  std::vector<std::pair<TokenId, int32_t>> forwards;
  int resets = 0;
  int checkpoints = 0;
  int seed_calls = 0;
  bool seeded_with_plan = false;
  std::vector<uint16_t> expert_ids;
  std::vector<uint32_t> layer_offsets;
};

class ScriptedBackend : public Backend {
 public:
  ScriptedBackend(const BackendDescriptor& d, uint64_t vocab, std::shared_ptr<BackendScript> s)
      : d_(d), vocab_(vocab), s_(std::move(s)) {}

  const BackendDescriptor& descriptor() const override { return d_; }
  uint64_t vocab_size() const override { return vocab_; }
  uint64_t context_size() const override { return s_->context; }
  EngineResult<void> reset() override {
    ++s_->resets;
    s_->held.clear();
    if (s_->reset_error) return unexpected(*s_->reset_error);
    return {};
  }
  EngineResult<uint64_t> restore_prefix(uint64_t keep) override {
    if (s_->record_calls) s_->restores.push_back(keep);
    if (s_->restore_error) return unexpected(*s_->restore_error);
    if (keep < s_->held.size()) s_->held.resize(keep);
    return keep + s_->extra_kept;
  }
  EngineResult<void> checkpoint_prefix() override {
    ++s_->checkpoints;
    if (s_->checkpoint_error) return unexpected(*s_->checkpoint_error);
    return {};
  }
  EngineResult<uint64_t> seed_cache(const std::vector<uint16_t>* ids,
                                    const std::vector<uint32_t>* offsets) override {
    ++s_->seed_calls;
    s_->seeded_with_plan = ids && offsets;
    if (ids) s_->expert_ids = *ids;
    if (offsets) s_->layer_offsets = *offsets;
    return uint64_t{ids ? ids->size() : 0};
  }
  EngineResult<void> set_prompt_length(uint64_t) override {
    if (s_->prompt_length_error) return unexpected(*s_->prompt_length_error);
    return {};
  }
  EngineResult<PrefillLogits> prefill(const std::vector<TokenId>& tokens, int32_t start,
                                      std::optional<CancelFlags> cancel) override {
    if (s_->record_calls) s_->prefills.emplace_back(tokens, start);
    if (s_->on_prefill) s_->on_prefill();
    if (cancel && cancel->any_set()) {
      return unexpected(NativeEngineError::of(NativeErrorKind::Cancelled, "prefill cancelled"));
    }
    if (s_->prefill_error) return unexpected(*s_->prefill_error);
    if (s_->decline_prefill) return PrefillLogits{};
    s_->held.insert(s_->held.end(), tokens.begin(), tokens.end());
    return PrefillLogits(logits());
  }
  EngineResult<std::vector<float>> forward(TokenId token, int32_t position) override {
    if (s_->on_forward) s_->on_forward(position);
    if (s_->record_calls) s_->forwards.emplace_back(token, position);
    if (s_->forward_error) return unexpected(*s_->forward_error);
    s_->held.push_back(token);
    return logits();
  }
  CacheStats cache_stats() const override { return {}; }
  EngineResult<void> enable_expert_frequency() override { return {}; }
  EngineResult<std::pair<uint32_t, uint32_t>> expert_frequency_shape() const override {
    return std::pair<uint32_t, uint32_t>{0, 0};
  }
  EngineResult<std::vector<uint32_t>> expert_frequency() const override {
    return std::vector<uint32_t>{};
  }

 private:
  std::vector<float> logits() const {
    std::vector<float> out(vocab_, 0.0f);
    const TokenId next = s_->next(s_->held);
    if (next < out.size()) out[next] = 10.0f;
    return out;
  }

  const BackendDescriptor& d_;
  uint64_t vocab_;
  std::shared_ptr<BackendScript> s_;
};

// Loads ScriptedBackends that share one script and report `session_descriptor` (the factory's own
// unless told otherwise); `load_error` fails the load and `throw_on_load` makes it end by an
// exception.
class ScriptedFactory : public BackendFactory {
 public:
  ScriptedFactory(BackendDescriptor d, uint64_t vocab)
      : d_(std::move(d)), session_d_(d_), vocab_(vocab) {}

  void report_session_as(BackendDescriptor d) { session_d_ = std::move(d); }

  std::shared_ptr<BackendScript> script = std::make_shared<BackendScript>();
  std::optional<NativeEngineError> load_error;
  bool throw_on_load = false;

  const BackendDescriptor& descriptor() const override { return d_; }
  EngineResult<BackendBuildInfo> build_info() const override {
    return BackendBuildInfo{d_.backend_id, d_.model_family, "gfx1152", "0.0.0-test", 4};
  }
  EngineResult<RuntimeProbe> probe(int32_t) const override { return RuntimeProbe{}; }
  EngineResult<std::unique_ptr<Backend>> load(const std::string&,
                                              const LoadSettings&) const override {
    if (throw_on_load) throw std::runtime_error("scripted load failure");
    if (load_error) return unexpected(*load_error);
    return std::unique_ptr<Backend>(std::make_unique<ScriptedBackend>(session_d_, vocab_, script));
  }

 private:
  BackendDescriptor d_;
  BackendDescriptor session_d_;
  uint64_t vocab_;
};

}  // namespace parvelin::testing
