// Prompt throughput of the Qwen backend on the narrow test image, every expert resident: one
// batched prefill of 256 tokens against 256 decode steps of the same tokens, side by side in one
// run. Wall time, as the emulated kernels run on worker threads; the ratio of the two
// tokens-per-second figures is what carries over to a device.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "backends/qwen35moe/test_entry.h"
#include "settings/load_settings.h"
#include "support/qwen_test_image.h"
#include "support/temp_dir.h"

namespace parvelin::qwen35moe {
namespace {

constexpr int kTokens = 256;

// One loaded backend for the whole run.
Backend& backend() {
  static parvelin::testing::TempDir dir;
  static std::unique_ptr<Backend> loaded = [] {
    const std::string image = parvelin::testing::write_qwen_test_image(
        dir.path().string(), parvelin::testing::kQwenDecodeTestShape, 4);
    settings::SettingsOverlay overlay;
    overlay.insert("DORV_CACHE_RESERVE_MB", "0");
    auto b = QwenConfiguredFactory(QwenBackendConfig{parvelin::testing::kQwenDecodeTestShape})
                 .load(image, LoadSettings::from_overlay(std::move(overlay)));
    if (!b) throw std::runtime_error(b.error().message);
    return std::move(*b);
  }();
  return *loaded;
}

std::vector<TokenId> prompt() {
  std::vector<TokenId> tokens(kTokens);
  const auto vocab = static_cast<uint32_t>(backend().vocab_size());
  for (int i = 0; i < kTokens; ++i) tokens[i] = (37u * static_cast<uint32_t>(i) + 11u) % vocab;
  return tokens;
}

void report_tokens(benchmark::State& state) {
  state.counters["tokens_per_s"] =
      benchmark::Counter(double(kTokens) * double(state.iterations()), benchmark::Counter::kIsRate);
}

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(what);
}

void BM_QwenPrefill256(benchmark::State& state) {
  Backend& b = backend();
  const std::vector<TokenId> tokens = prompt();
  for (auto _ : state) {
    state.PauseTiming();
    check(static_cast<bool>(b.reset()), "reset");
    state.ResumeTiming();
    auto logits = b.prefill(tokens, 0, std::nullopt);
    check(logits && logits->has_value(), "prefill");
  }
  report_tokens(state);
}

void BM_QwenDecode256(benchmark::State& state) {
  Backend& b = backend();
  const std::vector<TokenId> tokens = prompt();
  for (auto _ : state) {
    state.PauseTiming();
    check(static_cast<bool>(b.reset()), "reset");
    state.ResumeTiming();
    for (int p = 0; p < kTokens; ++p) check(static_cast<bool>(b.forward(tokens[p], p)), "decode");
  }
  report_tokens(state);
}

BENCHMARK(BM_QwenPrefill256)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_QwenDecode256)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
}  // namespace parvelin::qwen35moe

BENCHMARK_MAIN();
