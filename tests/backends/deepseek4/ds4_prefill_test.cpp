// The batched prefill of the tiny DeepSeek-4 images against token-by-token decoding: the same
// logits and compressed caches, the approximate mode reading nothing from storage, the fallback
// rule and the prefix reset after a prefill.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>

#include "backends/deepseek4/ds4_fixture.h"
#include "backends/deepseek4/factory.h"
#include "backends/deepseek4/model_load.h"
#include "backends/deepseek4/native_api.h"
#include "backends/deepseek4/prefill_step.h"
#include "backends/shared_gpu/context.h"
#include "engine/prefill.h"
#include "settings/load_settings.h"

namespace parvelin::deepseek4::testing {
namespace {

using parvelin::testing::ds4_image_plan;
using parvelin::testing::Ds4Experts;
using parvelin::testing::Ds4ImagePlan;
using parvelin::testing::Ds4TinyShape;
using parvelin::testing::TempDir;

constexpr int32_t kPrompt = 300;
constexpr int32_t kDecoded = 10;

uint32_t token_at(int32_t i) { return uint32_t((i * 37 + 11) % 1000); }

std::vector<uint32_t> prompt_of(int32_t n) {
  std::vector<uint32_t> t;
  for (int32_t i = 0; i < n; ++i) t.push_back(token_at(i));
  return t;
}

// A model loaded through the flat interface with every expert seeded, under `settings` (which
// stay installed for the handle's life).
struct Seeded {
  explicit Seeded(const std::string& path, const Settings& values) : settings(values) {
    ::testing::internal::CaptureStderr();
    handle.reset(ds4_native_load(path.c_str(), 0));
    if (handle) seeded = ds4_native_seed(handle.get(), nullptr, nullptr, 0, 0);
    log = ::testing::internal::GetCapturedStderr();
  }
  Ds4NativeModel& model() { return *handle->model; }

  InstalledSettings settings;
  Handle handle;
  int32_t seeded = -1;
  std::string log;
};

// The backend adapter on an image with every expert seeded, as the programs drive it.
struct SeededBackend {
  explicit SeededBackend(const std::string& path) {
    settings::SettingsOverlay overlay;
    for (const auto& [k, v] : default_settings()) overlay.insert(k, v);
    ::testing::internal::CaptureStderr();
    auto loaded =
        deepseek4_q4k_factory().load(path, LoadSettings::from_overlay(std::move(overlay)));
    if (loaded) {
      backend = std::move(*loaded);
      seeded = backend->seed_cache(nullptr, nullptr).has_value();
    }
    log = ::testing::internal::GetCapturedStderr();
    if (!loaded) log += loaded.error().message;
  }

  std::unique_ptr<Backend> backend;
  bool seeded = false;
  std::string log;  // standard error of the load and the seeding, then any load error
};

std::vector<TokenId> prompt_ids(int32_t n) {
  std::vector<TokenId> ids;
  for (uint32_t t : prompt_of(n)) ids.push_back(TokenId(t));
  return ids;
}

struct Trace {
  std::vector<std::vector<float>> logits;  // positions kPrompt - 1 .. kPrompt + kDecoded - 1
  std::vector<int32_t> comp, index;
};

Trace counts_of(Ds4NativeModel& m, Trace run) {
  run.comp = m.gpu->ds4_comp_counts;
  run.index = m.gpu->ds4_index_counts;
  return run;
}

std::string image_path(Ds4Experts format) {
  static TempDir dir;
  static std::map<Ds4Experts, std::string> paths;
  if (!paths.count(format)) {
    Ds4TinyShape shape;
    shape.expert_format = format;
    paths[format] =
        write_plan(dir, ds4_image_plan(shape), format == Ds4Experts::Q4K ? "q4k.gguf" : "fp4.gguf");
  }
  return paths[format];
}

// kPrompt + kDecoded decode steps, computed once per image.
const Trace& decoded(Ds4Experts format) {
  static std::map<Ds4Experts, Trace> runs;
  if (runs.count(format)) return runs[format];
  Seeded s(image_path(format), default_settings());
  EXPECT_TRUE(s.handle) << s.log;
  Trace run;
  if (!s.handle) return runs[format];
  for (int32_t p = 0; p < kPrompt + kDecoded; ++p) {
    const float* logits = ds4_native_forward(s.handle.get(), token_at(p), uint32_t(p));
    EXPECT_NE(logits, nullptr) << p;
    if (logits == nullptr) break;
    if (p >= kPrompt - 1) run.logits.emplace_back(logits, logits + s.model().vocab_size);
  }
  return runs[format] = counts_of(s.model(), std::move(run));
}

struct PrefillCase {
  Ds4Experts format;
  bool blas;
  double tolerance;  // of the largest logit
};

class Ds4PrefillMatchesDecode : public ::testing::TestWithParam<PrefillCase> {};

// The prefill multiplies F16 copies of the Q8_0 projections (hipBLAS path) or quantises its
// inputs as the decode does, and its grouped expert kernels round their inputs their own way;
// over 300 positions the caches the decode continues from differ by that rounding. Measured
// worst over the 11 compared positions: Q4_K 5.6e-3 (hipBLAS) and 5.0e-3 (without), MXFP4
// 3.0e-2, whose expert path rounds differently between prefill and decode; the greedy choice
// must agree everywhere.
TEST_P(Ds4PrefillMatchesDecode, ThreeHundredTokensThenTenSteps) {
  const PrefillCase c = GetParam();
  const Trace& want = decoded(c.format);
  ASSERT_EQ(want.logits.size(), size_t(kDecoded + 1));
  Settings settings = default_settings();
  if (!c.blas) settings["DORV_DS4_PREFILL_F16_GEMM"] = "0";
  Seeded s(image_path(c.format), settings);
  ASSERT_TRUE(s.handle) << s.log;
  ASSERT_GT(s.seeded, 0);
  ASSERT_FALSE(ds4_prefill_needs_fallback(&s.model()));
  const std::vector<uint32_t> prompt = prompt_of(kPrompt);
  const float* last = ds4_native_prefill(s.handle.get(), prompt.data(), kPrompt, 0, nullptr, nullptr);
  ASSERT_NE(last, nullptr) << s.model().gpu->error;
  Trace got;
  got.logits.emplace_back(last, last + s.model().vocab_size);
  for (int32_t p = kPrompt; p < kPrompt + kDecoded; ++p) {
    const float* logits = ds4_native_forward(s.handle.get(), token_at(p), uint32_t(p));
    ASSERT_NE(logits, nullptr) << p;
    got.logits.emplace_back(logits, logits + s.model().vocab_size);
  }
  got = counts_of(s.model(), std::move(got));
  EXPECT_EQ(got.comp, want.comp);
  EXPECT_EQ(got.index, want.index);
  double worst = 0.0;
  for (size_t i = 0; i < got.logits.size(); ++i) {
    const double d = relative_difference(got.logits[i], want.logits[i]);
    worst = std::max(worst, d);
    EXPECT_LT(d, c.tolerance) << "position " << kPrompt - 1 + i;
    EXPECT_EQ(argmax(got.logits[i]), argmax(want.logits[i])) << "position " << kPrompt - 1 + i;
  }
  RecordProperty("worst_relative_difference", std::to_string(worst));
}

INSTANTIATE_TEST_SUITE_P(Paths, Ds4PrefillMatchesDecode,
                         ::testing::Values(PrefillCase{Ds4Experts::Q4K, true, 1e-2},
                                           PrefillCase{Ds4Experts::Q4K, false, 1e-2},
                                           PrefillCase{Ds4Experts::Mxfp4, true, 5e-2}));

TEST(Ds4PrefillFallback, NeededWhileALayerHasNoResidentExpert) {
  Settings settings = default_settings();
  InstalledSettings installed(settings);
  ::testing::internal::CaptureStderr();
  Handle h(ds4_native_load(image_path(Ds4Experts::Q4K).c_str(), 0));
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(h);
  Ds4NativeModel& m = *h->model;
  EXPECT_TRUE(ds4_prefill_needs_fallback(&m)) << "cold cache";
  // Only the first layer's experts become resident.
  const std::vector<uint16_t> ids = {0, 1, 2, 3};
  const std::vector<uint32_t> offsets = {0, 4, 4, 4, 4};
  ::testing::internal::CaptureStderr();
  ASSERT_GT(ds4_native_seed(h.get(), ids.data(), offsets.data(), 4, 4), 0);
  ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(ds4_prefill_needs_fallback(&m)) << "layers 1..3 are still cold";
  {
    InstalledSettings first_layer(Settings{{"DORV_DS4_MAX_LAYER", "1"}});
    EXPECT_FALSE(ds4_prefill_needs_fallback(&m)) << "only the first layer is inspected";
  }
  ::testing::internal::CaptureStderr();
  ASSERT_GT(ds4_native_seed(h.get(), nullptr, nullptr, 0, 0), 0);
  ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(ds4_prefill_needs_fallback(&m)) << "every layer has resident experts";
  EXPECT_FALSE(ds4_prefill_needs_fallback(nullptr));
}

TEST(Ds4PrefillFallback, NeededWithoutAnExpertCache) {
  Settings settings = default_settings();
  settings["DORV_CACHE_MB"] = "0";
  InstalledSettings installed(settings);
  ::testing::internal::CaptureStderr();
  Handle h(ds4_native_load(image_path(Ds4Experts::Q4K).c_str(), 0));
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(h) << log;
  ASSERT_EQ(h->model->expert_runtime->cache_state(), nullptr) << log;
  EXPECT_TRUE(ds4_prefill_needs_fallback(h->model.get()));
}

struct UnrunFormat {
  const char* name;
  void (*edit)(Ds4ImagePlan&);
  const char* line;  // the load's
};

class Ds4PrefillFormat : public ::testing::TestWithParam<UnrunFormat> {};

// The batched prefill runs three Q4_K or three MXFP4 expert parts and a Q8_0 shared expert; the
// decode step runs more. An image of another form says so once at load and declines the batched
// prefill even with every expert resident: its prompt runs through the decode step, to the
// logits of decoding the same tokens one step at a time.
TEST_P(Ds4PrefillFormat, PromptRunsTokenByTokenToTheDecodeLogits) {
  const UnrunFormat& c = GetParam();
  SCOPED_TRACE(c.name);
  TempDir dir;
  Ds4ImagePlan plan = ds4_image_plan();
  c.edit(plan);
  const std::string path = write_plan(dir, plan);
  constexpr int32_t kTokens = 24;

  Seeded alone(path, default_settings());
  ASSERT_TRUE(alone.handle) << alone.log;
  ASSERT_GT(alone.seeded, 0);
  EXPECT_TRUE(has_line(alone.log, c.line)) << alone.log;
  EXPECT_TRUE(ds4_prefill_needs_fallback(&alone.model())) << "every expert is resident";
  std::vector<std::vector<float>> want;
  for (int32_t p = 0; p < kTokens + 2; ++p) {
    const float* logits = ds4_native_forward(alone.handle.get(), token_at(p), uint32_t(p));
    ASSERT_NE(logits, nullptr) << p;
    want.emplace_back(logits, logits + alone.model().vocab_size);
  }

  SeededBackend adapter(path);
  ASSERT_TRUE(adapter.seeded) << adapter.log;
  Backend& b = *adapter.backend;
  const std::vector<TokenId> prompt = prompt_ids(kTokens);
  auto answer = b.prefill(prompt, 0, std::nullopt);
  ASSERT_TRUE(answer) << answer.error().message;
  ASSERT_FALSE(answer->has_value()) << "the batched prefill declines";
  auto run = finish_prefill<NativeEngineError>(
      std::move(*answer), prompt.size(), []() -> EngineResult<void> { return {}; },
      [&](size_t i) { return b.forward(prompt[i], int32_t(i)); });
  ASSERT_TRUE(run) << run.error().message;
  EXPECT_EQ(run->logits, want[kTokens - 1]);
  for (int32_t p = kTokens; p < kTokens + 2; ++p) {
    auto logits = b.forward(TokenId(token_at(p)), p);
    ASSERT_TRUE(logits) << logits.error().message;
    EXPECT_EQ(*logits, want[size_t(p)]) << "position " << p;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Ds4, Ds4PrefillFormat,
    ::testing::Values(
        UnrunFormat{"Q6_K down parts under Q4_K gate and up",
                    [](Ds4ImagePlan& p) {
                      p.k_parts = {GgmlType::Q4_K, GgmlType::Q4_K, GgmlType::Q6_K};
                    },
                    "GPU: DS4 batched prefill off: layer 0 expert parts are Q4_K/Q4_K/Q6_K; "
                    "prompts run token by token"},
        UnrunFormat{
            "an F16 shared up matrix on layer 2",
            [](Ds4ImagePlan& p) { p.tensor("blk.2.ffn_up_shexp.weight").type = GgmlType::F16; },
            "GPU: DS4 batched prefill off: layer 2 shared expert parts are "
            "Q8_0/F16/Q8_0; prompts run token by token"}));

// Half of every layer's experts resident; approximate mode with a share threshold of 0 folds every
// route onto them, so the prefill reads nothing from storage and the cache counts no miss.
TEST(Ds4PrefillApproximate, ZeroThresholdReadsNoExpertFromStorage) {
  Settings settings = default_settings();
  settings["DORV_PREFILL_PROFILE"] = "1";
  settings["DORV_PREFILL_APPROXIMATE"] = "1";
  settings["DORV_PREFILL_WEIGHT_PROTECT"] = "0";
  InstalledSettings installed(settings);
  ::testing::internal::CaptureStderr();
  Handle h(ds4_native_load(image_path(Ds4Experts::Q4K).c_str(), 0));
  std::vector<uint16_t> ids;
  std::vector<uint32_t> offsets = {0};
  for (int row = 0; row < 4; ++row) {
    for (uint16_t e = 0; e < 8; ++e) ids.push_back(e);
    offsets.push_back(uint32_t(ids.size()));
  }
  const int32_t seeded = h ? ds4_native_seed(h.get(), ids.data(), offsets.data(), 4,
                                             uint32_t(ids.size()))
                           : -1;
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(h) << log;
  ASSERT_EQ(seeded, 32) << log;
  uint64_t misses_before = 0, misses_after = 0;
  ds4_native_stats(h.get(), nullptr, &misses_before, nullptr, nullptr);
  const std::vector<uint32_t> prompt = prompt_of(40);
  ::testing::internal::CaptureStderr();
  const float* logits = ds4_native_prefill(h.get(), prompt.data(), 40, 0, nullptr, nullptr);
  log = ::testing::internal::GetCapturedStderr();
  ASSERT_NE(logits, nullptr) << log;
  ds4_native_stats(h.get(), nullptr, &misses_after, nullptr, nullptr);
  EXPECT_EQ(misses_after, misses_before);
  EXPECT_TRUE(has_line(log, "Prefill(batched): mode=approximate weight_protect=0.000 "
                            "(aggressive zero-NVMe)"))
      << log;
  EXPECT_THAT(log, ::testing::HasSubstr("Prefill(batched) phases: attn="));
  for (uint32_t v = 0; v < h->model->vocab_size; ++v) ASSERT_TRUE(std::isfinite(logits[v]));
}

TEST(Ds4PrefillAdapter, AShorterPrefixAfterAPrefillStartsOver) {
  SeededBackend adapter(image_path(Ds4Experts::Q4K));
  ASSERT_TRUE(adapter.seeded) << adapter.log;
  Backend& b = *adapter.backend;
  const std::vector<TokenId> prompt = prompt_ids(kPrompt);
  auto first = b.prefill(prompt, 0, std::nullopt);
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_TRUE(first->has_value()) << "a warm cache takes the batched path";
  EXPECT_EQ(*b.restore_prefix(kPrompt), uint64_t(kPrompt));
  auto kept = b.restore_prefix(100);
  ASSERT_TRUE(kept) << kept.error().message;
  EXPECT_EQ(*kept, 0u);
  auto resumed = b.prefill({1, 2}, 100, std::nullopt);
  ASSERT_FALSE(resumed);
  EXPECT_EQ(resumed.error().message, "non-contiguous DeepSeek prefill position 100; expected 0");
  auto again = b.prefill(std::vector<TokenId>(prompt.begin(), prompt.begin() + 100), 0,
                         std::nullopt);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_TRUE(again->has_value());
}

}  // namespace
}  // namespace parvelin::deepseek4::testing
