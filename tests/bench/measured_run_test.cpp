#include "bench/measured_run.h"

#include <gtest/gtest.h>

#include <limits>
#include <sstream>

#include "engine/native_engine_error.h"

namespace parvelin::bench {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Picks the scripted tokens in order, one per forward step after the prompt.
struct FakeEngine {
  uint64_t vocab = 4;
  bool decline = false;
  std::vector<TokenId> script;  // token chosen after prefill, then after each generated token
  size_t wrong_logits_at_forward = SIZE_MAX;
  std::vector<std::string> calls;
  uint64_t counter = 0;
  size_t forwards = 0;
  size_t generated_steps = 0;
  size_t prompt_length = 0;

  std::vector<float> logits_for(size_t step) {
    std::vector<float> l(vocab, 0.0f);
    l[script.at(step)] = 1.0f;
    return l;
  }
  uint64_t vocab_size() const { return vocab; }
  EngineResult<void> reset() {
    calls.push_back("reset");
    generated_steps = 0;
    return {};
  }
  EngineResult<void> set_prompt_length(uint64_t n) {
    calls.push_back("set_prompt_length");
    prompt_length = n;
    return {};
  }
  CacheStats cache_stats() {
    counter += 10;
    return {counter, counter / 10, 0, 0};
  }
  EngineResult<PrefillLogits> prefill_at(const std::vector<TokenId>&, int32_t start) {
    calls.push_back("prefill@" + std::to_string(start));
    if (decline) return PrefillLogits{};
    return PrefillLogits{logits_for(0)};
  }
  EngineResult<std::vector<float>> forward(TokenId token, int32_t position) {
    calls.push_back("forward " + std::to_string(token) + "@" + std::to_string(position));
    if (forwards++ == wrong_logits_at_forward) return std::vector<float>(3, 0.0f);
    if (static_cast<size_t>(position) + 1 < prompt_length) return std::vector<float>(vocab, 0.0f);
    if (static_cast<size_t>(position) + 1 == prompt_length) return logits_for(0);
    return logits_for(++generated_steps);
  }
  std::string token_text(int64_t id) const { return "<" + std::to_string(id) + ">"; }
};

TEST(GreedyToken, LargestFiniteLowestIndex) {
  EXPECT_EQ(*greedy_token({1.0f, 3.0f, 3.0f, kNaN, kInf}), 1u);
  EXPECT_EQ(*greedy_token({-kInf, -5.0f}), 1u);
  EXPECT_EQ(greedy_token({kNaN, kInf, -kInf}).error().message(), "all logits are non-finite");
}

TEST(RunIteration, ModelNativePrefillThenExactlyNSteps) {
  FakeEngine e;
  e.script = {2, 3, 1, 0};
  auto r = run_iteration(e, {5, 6}, {3}, 3, false, true, 7);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->iteration, 7u);
  EXPECT_EQ(r->prefill_mode, PrefillMode::kModelNative);
  EXPECT_EQ(r->prefill.tokens, 2u);
  EXPECT_EQ(r->prefill.cache.hits, 10u);
  ASSERT_TRUE(r->generation);
  EXPECT_EQ(r->generation->tokens, 3u);
  EXPECT_FALSE(r->stopped_on_token);
  EXPECT_EQ(r->output, "<2><3><1>");
  EXPECT_EQ(e.calls, (std::vector<std::string>{"reset", "set_prompt_length", "prefill@0",
                                               "forward 2@2", "forward 3@3", "forward 1@4"}));
}

TEST(RunIteration, StopTokenEndsDecodingUnfedAndUncounted) {
  FakeEngine e;
  e.script = {2, 3, 1};
  auto r = run_iteration(e, {5}, {3}, 10, true, true, 1);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->generation->tokens, 1u);
  EXPECT_EQ(r->stopped_on_token, 3u);
  EXPECT_EQ(r->output, "<2>");
  FakeEngine first_is_stop;
  first_is_stop.script = {3};
  r = run_iteration(first_is_stop, {5}, {3}, 10, true, true, 1);
  EXPECT_EQ(r->generation->tokens, 0u);
  EXPECT_EQ(r->generation->tokens_per_second, 0.0);
  EXPECT_EQ(r->output, "");
}

TEST(RunIteration, DeclinedPrefillFallsBackTokenByToken) {
  FakeEngine e;
  e.decline = true;
  e.script = {1, 2};
  auto r = run_iteration(e, {5, 6, 7}, {}, 1, false, false, 1);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->prefill_mode, PrefillMode::kSequentialFallback);
  EXPECT_FALSE(r->output);
  EXPECT_EQ(e.calls, (std::vector<std::string>{"reset", "set_prompt_length", "prefill@0", "reset",
                                               "set_prompt_length", "forward 5@0", "forward 6@1",
                                               "forward 7@2", "forward 1@3"}));
}

TEST(RunIteration, ZeroGenerationAndWrongLogitCounts) {
  FakeEngine e;
  e.script = {1};
  auto r = run_iteration(e, {5}, {}, 0, false, true, 1);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->generation || r->stopped_on_token || r->output);
  FakeEngine bad;
  bad.script = {1, 1};
  bad.wrong_logits_at_forward = 0;
  EXPECT_EQ(run_iteration(bad, {5}, {}, 2, false, false, 1).error().message(),
            "generation returned 3 logits for vocabulary size 4");
  FakeEngine bad_fallback;
  bad_fallback.script = {1, 1};
  bad_fallback.wrong_logits_at_forward = 0;
  bad_fallback.decline = true;
  EXPECT_EQ(run_iteration(bad_fallback, {5}, {}, 2, false, false, 1).error().message(),
            "sequential prefill returned 3 logits for vocabulary size 4");
}

TEST(RunMeasuredCase, WarmupsAreDiscardedAndProgressIsPrinted) {
  FakeEngine e;
  e.script = {1, 2, 3};
  CaseSettings s{2, 1, 2, false, true};
  std::ostringstream out, err;
  auto r = run_measured_case(e, {5, 6}, 16, {}, s, out, err);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->samples.size(), 2u);
  EXPECT_EQ(r->samples[0].iteration, 1u);
  EXPECT_EQ(r->requested_prompt_tokens, 16u);
  EXPECT_EQ(r->actual_prompt_tokens, 2u);
  EXPECT_EQ(r->summary.sample_count, 2u);
  EXPECT_EQ(out.str(),
            "\n--- generated output (iteration 1) ---\n<1><2>\n\n"
            "\n--- generated output (iteration 2) ---\n<1><2>\n\n");
  std::string progress = err.str();
  EXPECT_EQ(progress.rfind("  warmup 1/1 ...\n  iteration 1/2 ...\n    prefill: ", 0), 0u);
  EXPECT_NE(progress.find(" tok/s (ModelNative)\n    generate: "), std::string::npos);
  EXPECT_NE(progress.find(" tok/s (2 steps)\n"), std::string::npos);

  std::ostringstream sink;
  EXPECT_EQ(run_measured_case(e, {}, 1, {}, s, sink, sink).error().message(),
            "cannot benchmark an empty prompt");
  s.iterations = 0;
  EXPECT_EQ(run_measured_case(e, {5}, 1, {}, s, sink, sink).error().message(),
            "benchmark requires at least one measured iteration");
}

}  // namespace
}  // namespace parvelin::bench
