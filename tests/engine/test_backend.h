// A scripted backend for the engine facade's tests: records what it was asked and answers with
// what the test set. It never joins the compiled registry.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/backend.h"

namespace parvelin::testing {

// Shared record of seed_cache calls; the factory hands one log to every backend it loads, so a
// test can read it through the factory even after the backend is gone. seeded_with_plan reflects
// only the latest call, while the two vectors keep the last non-null inputs, because a null
// pointer leaves them unchanged.
struct TestBackendLog {
  int seed_calls = 0;
  bool seeded_with_plan = false;
  std::vector<uint16_t> expert_ids;
  std::vector<uint32_t> layer_offsets;
};

class TestBackend : public Backend {
 public:
  TestBackend(const BackendDescriptor& d, uint64_t vocab, std::shared_ptr<TestBackendLog> log)
      : d_(d), vocab_(vocab), log_(std::move(log)) {}

  // When set, every prefill call returns this error instead of logits; forward is not affected.
  std::optional<NativeEngineError> prefill_error;

  const BackendDescriptor& descriptor() const override { return d_; }
  uint64_t vocab_size() const override { return vocab_; }
  // Fixed at 4096 whatever the descriptor or vocabulary.
  uint64_t context_size() const override { return 4096; }
  EngineResult<void> reset() override { return {}; }
  // Echoes the requested length, as if any prefix could be kept.
  EngineResult<uint64_t> restore_prefix(uint64_t keep) override { return keep; }
  EngineResult<void> checkpoint_prefix() override { return {}; }
  // Returns the number of ids, or 0 when ids is null: three ids give 3, whatever offsets holds.
  EngineResult<uint64_t> seed_cache(const std::vector<uint16_t>* ids,
                                    const std::vector<uint32_t>* offsets) override {
    ++log_->seed_calls;
    log_->seeded_with_plan = ids && offsets;
    if (ids) log_->expert_ids = *ids;
    if (offsets) log_->layer_offsets = *offsets;
    return ids ? ids->size() : 0;
  }
  EngineResult<void> set_prompt_length(uint64_t) override { return {}; }
  EngineResult<PrefillLogits> prefill(const std::vector<TokenId>&, int32_t,
                                      std::optional<CancelFlags>) override {
    if (prefill_error) return unexpected(*prefill_error);
    // vocab_ zeros, the same shape forward returns.
    return PrefillLogits(std::vector<float>(vocab_, 0.0f));
  }
  EngineResult<std::vector<float>> forward(TokenId, int32_t) override {
    return std::vector<float>(vocab_, 0.0f);
  }
  CacheStats cache_stats() const override { return {}; }
  EngineResult<void> enable_expert_frequency() override { return {}; }
  // The zero shape matches the empty counts returned by expert_frequency.
  EngineResult<std::pair<uint32_t, uint32_t>> expert_frequency_shape() const override {
    return std::pair<uint32_t, uint32_t>{0, 0};
  }
  EngineResult<std::vector<uint32_t>> expert_frequency() const override {
    return std::vector<uint32_t>{};
  }

 private:
  // Held by reference, so the descriptor must outlive the backend. Backends from TestFactory::load
  // refer to the factory's session_d_, so the factory must outlive them, and a later
  // report_session_as also changes what backends already loaded report.
  const BackendDescriptor& d_;
  uint64_t vocab_;
  std::shared_ptr<TestBackendLog> log_;
};

// Loads TestBackends that report `session_descriptor` (the factory's own unless told otherwise).
class TestFactory : public BackendFactory {
 public:
  // session_d_ copies the member d_ after the argument was moved into it; this works only because
  // d_ is declared before session_d_.
  TestFactory(BackendDescriptor d, uint64_t vocab)
      : d_(std::move(d)), session_d_(d_), vocab_(vocab) {}

  // One log shared by all backends this factory loads.
  std::shared_ptr<TestBackendLog> log = std::make_shared<TestBackendLog>();

  // Reassigns session_d_ in place, so backends loaded earlier report the new descriptor too.
  void report_session_as(BackendDescriptor d) { session_d_ = std::move(d); }

  const BackendDescriptor& descriptor() const override { return d_; }
  EngineResult<BackendBuildInfo> build_info() const override {
    // Id and family come from the factory's own descriptor, not session_d_, so build info and
    // sessions can disagree after report_session_as.
    return BackendBuildInfo{d_.backend_id, d_.model_family, "gfx1152", "0.0.0-test", 4};
  }
  EngineResult<RuntimeProbe> probe(int32_t) const override { return RuntimeProbe{}; }
  EngineResult<std::unique_ptr<Backend>> load(const std::string&,
                                              const LoadSettings&) const override {
    // Path and settings are ignored; each call makes a new backend with the shared log.
    return std::unique_ptr<Backend>(std::make_unique<TestBackend>(session_d_, vocab_, log));
  }

 private:
  BackendDescriptor d_;
  BackendDescriptor session_d_;
  uint64_t vocab_;
};

}  // namespace parvelin::testing
