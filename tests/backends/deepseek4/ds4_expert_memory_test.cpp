// The expert memory of the tiny DeepSeek-4 image under a small or cold cache, through the
// backend: the prefill window driving the batched prefill, a window that nothing seeded, and the
// host RAM tier with next-layer backfill on an emulated discrete device.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "backends/deepseek4/ds4_fixture.h"
#include "backends/deepseek4/factory.h"
#include "backends/deepseek4/native_api.h"
#include "backends/shared_gpu/context.h"
#include "gpu/emu/control.h"
#include "settings/load_settings.h"

namespace parvelin::deepseek4::testing {
namespace {

using parvelin::testing::ds4_image_plan;
using parvelin::testing::TempDir;

constexpr uint32_t kExperts = 16;  // of every MoE layer of the tiny image
constexpr uint32_t kRows = 4;

uint32_t token_at(int32_t i) { return uint32_t((i * 37 + 11) % 1000); }

const std::string& image_path() {
  static TempDir dir;
  static const std::string path = write_plan(dir, ds4_image_plan(), "q4k.gguf");
  return path;
}

// Every expert of every row, each row in its own order: what a frequency profile hands over.
struct SeedPlan {
  std::vector<uint16_t> ids;
  std::vector<uint32_t> offsets{0};
};

SeedPlan seed_plan() {
  SeedPlan p;
  for (uint32_t r = 0; r < kRows; ++r) {
    for (uint32_t i = 0; i < kExperts; ++i) p.ids.push_back(uint16_t((r * 7 + i * 5) % kExperts));
    p.offsets.push_back(uint32_t(p.ids.size()));
  }
  return p;
}

// A model loaded through the flat interface under `values` (installed for the record's life),
// seeded with the plan when `seed` is set.
struct Model {
  Model(const Settings& values, bool seed) : settings(values) {
    ::testing::internal::CaptureStderr();
    handle.reset(ds4_native_load(image_path().c_str(), 0));
    if (handle && seed) {
      const SeedPlan p = seed_plan();
      seeded = ds4_native_seed(handle.get(), p.ids.data(), p.offsets.data(), kRows,
                               uint32_t(p.ids.size()));
    }
    log = ::testing::internal::GetCapturedStderr();
  }
  Ds4NativeModel& model() { return *handle->model; }
  mem::ParvelinStats cache_stats() { return model().expert_runtime->cache_state()->cache->stats(); }

  InstalledSettings settings;
  Handle handle;
  int32_t seeded = -1;
  std::string log;
};

struct PrefillRun {
  std::vector<std::vector<float>> logits;  // the last token of each chunk
  uint64_t hits = 0, misses = 0;
  std::string log;
};

// Three 64-token chunks of one prompt, each one pass through the layers.
PrefillRun three_prefills(Model& m) {
  PrefillRun run;
  std::vector<uint32_t> prompt;
  for (int32_t i = 0; i < 192; ++i) prompt.push_back(token_at(i));
  uint64_t hits0 = 0, misses0 = 0;
  ds4_native_stats(m.handle.get(), &hits0, &misses0, nullptr, nullptr);
  ::testing::internal::CaptureStderr();
  for (int32_t start = 0; start < 192; start += 64) {
    const float* last =
        ds4_native_prefill(m.handle.get(), prompt.data() + start, 64, start, nullptr, nullptr);
    if (last == nullptr) break;
    run.logits.emplace_back(last, last + m.model().vocab_size);
  }
  run.log = ::testing::internal::GetCapturedStderr();
  ds4_native_stats(m.handle.get(), &run.hits, &run.misses, nullptr, nullptr);
  run.hits -= hits0;
  run.misses -= misses0;
  return run;
}

// K = 8 experts of each row, LAYERS = 2 rows: sixteen slots shared by the four MoE layers. The
// window makes a layer's row resident before the layer runs, so of the sixteen experts of a layer
// at most the eight outside its row are read from storage for the chunk, at every layer of every
// pass (the miss slab is sized for the most any layer read). The same prefill on a cache of the
// same size without the window gives the same logits; the prefill tests' bound of 1e-2 of the
// largest logit applies (here only the source of the expert bytes differs).
TEST(Ds4PrefillWindow, KeepsEachLayersRowResidentAndMatchesThePrefillWithout) {
  Settings window = default_settings();
  window["DORV_DS4_PREFILL_WINDOW_K"] = "8";
  window["DORV_DS4_PREFILL_WINDOW_LAYERS"] = "2";
  Model with(window, true);
  ASSERT_TRUE(with.handle) << with.log;
  ASSERT_EQ(with.seeded, 16) << with.log;  // the window's first two rows
  ASSERT_NE(with.log.find("GPU: expert_prefill_window_cache experts_per_layer=8 window_layers=2"),
            std::string::npos)
      << with.log;
  const PrefillRun a = three_prefills(with);
  ASSERT_EQ(a.logits.size(), 3u) << a.log << with.model().gpu->error;
  EXPECT_EQ(a.log.find("no evictable slot"), std::string::npos) << a.log;
  EXPECT_LE(with.model().gpu->miss_slab_slots, int32_t(kExperts - 8));

  Settings same_size = default_settings();
  same_size["DORV_CACHE_MB"] = "2";  // four slots of each row: sixteen in all
  Model without(same_size, true);
  ASSERT_TRUE(without.handle) << without.log;
  ASSERT_EQ(without.seeded, 16) << without.log;
  const PrefillRun b = three_prefills(without);
  ASSERT_EQ(b.logits.size(), 3u) << b.log << without.model().gpu->error;

  for (size_t i = 0; i < 3; ++i) {
    EXPECT_LT(relative_difference(a.logits[i], b.logits[i]), 1e-2) << "prefill " << i;
    EXPECT_EQ(argmax(a.logits[i]), argmax(b.logits[i])) << "prefill " << i;
  }
  RecordProperty("window_misses_hits", std::to_string(a.misses) + "/" + std::to_string(a.hits));
  RecordProperty("no_window_misses_hits", std::to_string(b.misses) + "/" + std::to_string(b.hits));
}

// With no frequency profile nothing seeds the window: the prompt must not fail. The window counts
// as off (said once), the cold cache sends the prompt through the decode step, and once that has
// made experts resident the next prompt takes the batched path without the window.
TEST(Ds4PrefillWindow, UnseededWindowLeavesThePromptToTheDecodeStep) {
  settings::SettingsOverlay overlay;
  for (const auto& [k, v] : default_settings()) overlay.insert(k, v);
  overlay.insert("DORV_DS4_PREFILL_WINDOW_K", "8");
  overlay.insert("DORV_DS4_PREFILL_WINDOW_LAYERS", "2");
  ::testing::internal::CaptureStderr();
  auto loaded =
      deepseek4_q4k_factory().load(image_path(), LoadSettings::from_overlay(std::move(overlay)));
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(loaded) << loaded.error().message << "\n" << log;
  Backend& b = **loaded;
  std::vector<TokenId> prompt;
  for (int32_t i = 0; i < 16; ++i) prompt.push_back(TokenId(token_at(i)));

  ::testing::internal::CaptureStderr();
  auto first = b.prefill(prompt, 0, std::nullopt);
  std::vector<float> last;
  for (int32_t p = 0; first && !first->has_value() && p < 16; ++p) {
    auto step = b.forward(prompt[size_t(p)], p);
    ASSERT_TRUE(step) << step.error().message;
    last = std::move(*step);
  }
  auto second = b.prefill(prompt, 16, std::nullopt);
  log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(first) << first.error().message << "\n" << log;
  EXPECT_FALSE(first->has_value()) << "a cold cache without the window decodes token by token";
  EXPECT_EQ(last.size(), b.vocab_size());
  ASSERT_TRUE(second) << second.error().message << "\n" << log;
  EXPECT_TRUE(second->has_value()) << log;
  size_t said = 0;
  for (const std::string& line : lines_of(log)) {
    said += line == "GPU: expert_prefill_window status=off reason=no_seed_plan";
  }
  EXPECT_EQ(said, 1u) << log;
}

// A discrete device stages expert loads through the host RAM tier; with the preload every expert
// is copied from RAM and none is read from storage after it, and next-layer backfill requests the
// experts that cache-aware routing missed. Neither changes what is computed: with routing exact,
// decode gives the very logits of the run without them.
TEST(Ds4HostTier, PreloadAndBackfillServeDecodeWithoutChangingIt) {
  struct Restore {
    ~Restore() { emu::reset(); }
  } restore;
  emu::DeviceConfig discrete;
  discrete.integrated = false;
  emu::configure_device(discrete);

  struct Run {
    std::vector<std::vector<float>> logits;
    mem::ParvelinStats stats;
    uint64_t car_substitutions = 0;
    std::string log;
    bool skipped = false;
  };
  auto decode = [](bool tier_and_backfill, bool car) {
    Settings s = default_settings();
    s["DORV_CACHE_MB"] = "4";  // nine of sixteen slots per row
    if (tier_and_backfill) {
      s["DORV_EXPERT_PRELOAD_RAM"] = "1";
      s["DORV_NEXT_LAYER_BACKFILL"] = "1";
    }
    s["DORV_CAR_THRESHOLD"] = car ? "0.5" : "1";
    s["DORV_CAR_WARMUP"] = "0";
    Model m(s, true);
    Run run;
    if (!m.handle && m.log.find("host source tier") != std::string::npos) {
      run.skipped = true;
      return run;
    }
    EXPECT_TRUE(m.handle) << m.log;
    if (!m.handle) return run;
    EXPECT_EQ(m.seeded, int32_t(kRows * 9)) << m.log;
    run.log = m.log;
    ::testing::internal::CaptureStderr();
    for (int32_t p = 0; p < 12; ++p) {
      const float* logits = ds4_native_forward(m.handle.get(), token_at(p), uint32_t(p));
      if (logits == nullptr) break;
      run.logits.emplace_back(logits, logits + m.model().vocab_size);
    }
    run.log += ::testing::internal::GetCapturedStderr();
    run.stats = m.cache_stats();
    ds4_native_stats(m.handle.get(), nullptr, nullptr, &run.car_substitutions, nullptr);
    return run;
  };

  const Run plain = decode(false, false);
  const Run staged = decode(true, false);
  if (staged.skipped) GTEST_SKIP() << "this machine has too little memory for a host tier";
  const Run routed = decode(true, true);
  ASSERT_EQ(plain.logits.size(), 12u) << plain.log;
  ASSERT_EQ(staged.logits.size(), 12u) << staged.log;
  ASSERT_EQ(routed.logits.size(), 12u) << routed.log;
  EXPECT_NE(staged.log.find("GPU: expert_cache_backend kind=1"), std::string::npos) << staged.log;
  EXPECT_NE(staged.log.find("GPU: expert_host_tier_preload chunks=64"), std::string::npos)
      << staged.log;
  for (size_t i = 0; i < plain.logits.size(); ++i) {
    EXPECT_EQ(staged.logits[i], plain.logits[i]) << "token " << i;
  }
  EXPECT_GT(plain.stats.totals.bytes_read, 0u);
  EXPECT_EQ(staged.stats.totals.bytes_read, 0u);
  EXPECT_EQ(routed.stats.totals.bytes_read, 0u);
  EXPECT_GT(routed.car_substitutions, 0u);
  EXPECT_GT(routed.stats.totals.prefetch_requests, 0u) << routed.log;
  EXPECT_EQ(routed.log.find("failed"), std::string::npos) << routed.log;
  // Storage bytes / RAM bytes copied / prefetch requests / prefetch loads, for each run.
  for (const auto& [name, r] :
       {std::pair{"plain", &plain}, {"tier", &staged}, {"tier_car", &routed}}) {
    RecordProperty(name, std::to_string(r->stats.totals.bytes_read) + "/" +
                             std::to_string(r->stats.totals.bytes_copied) + "/" +
                             std::to_string(r->stats.totals.prefetch_requests) + "/" +
                             std::to_string(r->stats.totals.prefetch_loads_completed));
  }
}

}  // namespace
}  // namespace parvelin::deepseek4::testing
