// Prompt throughput of the GLM-5.2 backend on the tiny test image: one batched prefill of a
// 40-token chunk against the same 40 tokens decoded one by one. Both report tokens per second
// (items_per_second), measured side by side in one run.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "backends/glm52/factory.h"
#include "engine/backend.h"
#include "settings/load_settings.h"
#include "support/glm_image.h"
#include "support/temp_dir.h"

namespace parvelin::glm52 {
namespace {

// Chunk length shared by the prefill call, the decode loop and the item count, so both benchmarks
// report tokens per second over the same 40 tokens.
constexpr size_t kTokens = 40;

// Built once and shared by both benchmarks. `dir` is declared first, so it is constructed first
// and destroyed last, after `backend`; the image file therefore outlives the backend that loaded
// it.
struct Fixture {
  testing::TempDir dir;
  std::string path;
  std::unique_ptr<Backend> backend;
  std::vector<TokenId> tokens;

  Fixture() {
    path = testing::glm_image_plan().write((dir.path() / "tiny.parvelin.gguf").string());
    settings::SettingsOverlay overlay;
    overlay.insert("DORV_CACHE_MB", "64");
    overlay.insert("DORV_CACHE_RESERVE_MB", "0");
    auto loaded = glm52_factory().load(path, LoadSettings::from_overlay(std::move(overlay)));
    // On a failed load `backend` stays null, and each benchmark then skips with an error instead
    // of dereferencing it.
    if (loaded) backend = std::move(*loaded);
    // Token ids are (i * 37 + 11) % 256, always in 0..255: i = 0 gives 11, i = 1 gives 48, and i =
    // 7 gives 270 % 256 = 14.
    for (size_t i = 0; i < kTokens; ++i) tokens.push_back(TokenId((i * 37 + 11) % 256));
  }
};

Fixture& fixture() {
  // A function-local static is constructed on the first call, so the image is written and loaded
  // once per process.
  static Fixture f;
  return f;
}

void BM_GlmPrefillChunk(benchmark::State& state) {
  Fixture& f = fixture();
  if (!f.backend) return state.SkipWithError("tiny image did not load");
  for (auto _ : state) {
    // The reset runs inside the timed region, so its cost is part of each measured prefill; it
    // makes every iteration start again from position 0.
    if (!f.backend->reset()) return state.SkipWithError("reset failed");
    auto logits = f.backend->prefill(f.tokens, 0, std::nullopt);
    // Both the returned result and the value it holds must test true; either failure skips the
    // benchmark.
    if (!logits || !*logits) return state.SkipWithError("prefill failed");
    benchmark::DoNotOptimize(logits);
  }
  // Items are iterations times 40, so items_per_second reads as tokens per second.
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(kTokens));
}
BENCHMARK(BM_GlmPrefillChunk)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GlmDecodeTokens(benchmark::State& state) {
  Fixture& f = fixture();
  if (!f.backend) return state.SkipWithError("tiny image did not load");
  for (auto _ : state) {
    if (!f.backend->reset()) return state.SkipWithError("reset failed");
    for (size_t i = 0; i < kTokens; ++i) {
      // Each token is passed its own position, so the decode walks positions 0..39, the same span
      // that one prefill covers.
      auto logits = f.backend->forward(f.tokens[i], int32_t(i));
      if (!logits) return state.SkipWithError("decode failed");
      benchmark::DoNotOptimize(logits);
    }
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(kTokens));
}
BENCHMARK(BM_GlmDecodeTokens)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace parvelin::glm52
BENCHMARK_MAIN();
