// Cost of one sampling step over a vocabulary of the size the served models use.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "serve/worker/logprobs.h"
#include "serve/worker/sampler.h"

namespace parvelin::serve {
namespace {

constexpr std::size_t kVocab = 248320;

// Logits shaped like a language model's: a few strong candidates over a wide low tail.
std::vector<float> model_like_logits() {
  std::mt19937 gen(7);
  std::normal_distribution<float> tail(-4.0f, 2.0f);
  std::vector<float> logits(kVocab);
  for (float& l : logits) l = tail(gen);
  for (std::size_t i = 0; i < 40; ++i) logits[(i * 7919) % kVocab] = 12.0f - 0.25f * i;
  return logits;
}

void BM_SampleToken(benchmark::State& state) {
  SamplingParams params;
  params.seed = 1;
  params.temperature = static_cast<float>(state.range(0)) / 100.0f;
  params.top_p = static_cast<float>(state.range(1)) / 100.0f;
  Sampler sampler(params, chacha_key_from_seed(1));
  const std::vector<float> logits = model_like_logits();
  for (auto _ : state) benchmark::DoNotOptimize(sample_token(sampler, logits, kVocab));
}
// (temperature x 100, top_p x 100): greedy, the defaults, no nucleus cut, a hot flat step.
BENCHMARK(BM_SampleToken)
    ->Args({0, 90})
    ->Args({70, 90})
    ->Args({70, 100})
    ->Args({300, 95})
    ->Unit(benchmark::kMicrosecond);

void BM_PenaltiesAndRestore(benchmark::State& state) {
  SamplingParams params;
  params.repetition_penalty = 1.1f;
  params.frequency_penalty = 0.5f;
  Sampler sampler(params, chacha_key_from_seed(1));
  std::vector<float> logits = model_like_logits();
  std::vector<TokenId> context(4096);
  for (std::size_t i = 0; i < context.size(); ++i) context[i] = (i * 31) % kVocab;
  OutputCounts counts;
  for (TokenId i = 0; i < 512; ++i) counts[i * 13] = 1 + i % 3;
  LogitRestoreList restore;
  for (auto _ : state) {
    apply_penalties(sampler, logits, context, counts, restore);
    restore_logits(logits, restore);
  }
}
BENCHMARK(BM_PenaltiesAndRestore)->Unit(benchmark::kMicrosecond);

void BM_TokenLogprobs(benchmark::State& state) {
  const std::vector<float> logits = model_like_logits();
  auto text = [](int64_t) { return std::string("x"); };
  for (auto _ : state) {
    benchmark::DoNotOptimize(compute_token_logprobs(text, logits, kVocab, 0, 5, "x"));
  }
}
BENCHMARK(BM_TokenLogprobs)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace parvelin::serve

BENCHMARK_MAIN();
