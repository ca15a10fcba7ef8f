// The DeepSeek-4 backend behind the backend interface: registry selection of both tiny images,
// the prefill walk, the adapter's position, prefix and fallback rules with their texts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backends/common/native_prefill.h"
#include "backends/deepseek4/ds4_fixture.h"
#include "backends/deepseek4/factory.h"
#include "backends/registry.h"
#include "engine/prefill.h"
#include "settings/load_settings.h"
#include "settings/model_identity.h"

namespace parvelin::deepseek4::testing {
namespace {

using backends::PrefillStep;
using parvelin::testing::Ds4Experts;
using parvelin::testing::Ds4TinyShape;
using parvelin::testing::ds4_image_plan;
using parvelin::testing::TempDir;

// Turns plain key-value pairs into LoadSettings through a settings overlay.
LoadSettings load_settings(const Settings& values) {
  settings::SettingsOverlay overlay;
  for (const auto& [k, v] : values) overlay.insert(k, v);
  return LoadSettings::from_overlay(std::move(overlay));
}

// A default tiny DeepSeek-4 image that differs only in its expert format.
std::string write_image(const TempDir& dir, Ds4Experts format) {
  Ds4TinyShape shape;
  shape.expert_format = format;
  return write_plan(dir, ds4_image_plan(shape));
}

struct RegistryCase {
  Ds4Experts format;
  const char* backend_id;
};

class Ds4Registry : public ::testing::TestWithParam<RegistryCase> {};

// Fingerprints the written image, selects its registry entry and checks the descriptor and build
// info. It then loads the backend with default settings and runs token 5 at position 0, which must
// give a full 1000-entry logits vector.
TEST_P(Ds4Registry, PicksTheEntryOfTheImagesExpertFormat) {
  TempDir dir;
  const std::string path = write_image(dir, GetParam().format);
  auto identity = settings::compute_model_fingerprint(path);
  ASSERT_TRUE(identity) << identity.error().message();
  auto selection = select_backend(backend_registry(), *identity);
  ASSERT_TRUE(selection) << selection.error().message;
  EXPECT_EQ(selection->descriptor().backend_id, GetParam().backend_id);
  EXPECT_TRUE(selection->descriptor().requires_compatibility_record);
  auto info = selection->build_info();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->backend_id, GetParam().backend_id);
  EXPECT_EQ(info->model_family, "deepseek4");

  ::testing::internal::CaptureStderr();
  // stderr is captured around the load so its log can be shown if the load fails.
  auto backend = selection->factory().load(path, load_settings(default_settings()));
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(backend) << backend.error().message << "\n" << log;
  EXPECT_EQ((*backend)->descriptor().backend_id, GetParam().backend_id);
  EXPECT_EQ((*backend)->vocab_size(), 1000u);
  EXPECT_EQ((*backend)->context_size(), 4096u);
  auto logits = (*backend)->forward(5, 0);
  ASSERT_TRUE(logits) << logits.error().message;
  EXPECT_EQ(logits->size(), 1000u);
}

INSTANTIATE_TEST_SUITE_P(BothFormats, Ds4Registry,
                         ::testing::Values(RegistryCase{Ds4Experts::Q4K, "deepseek4-q4-k-rocm"},
                                           RegistryCase{Ds4Experts::Mxfp4,
                                                        "deepseek4-mxfp4-tile16-rocm"}));

// Selection depends on registry order, so the two DeepSeek entries are expected to come first, in
// this order.
TEST(Ds4Registry, ListsTheDeepSeekEntriesFirst) {
  const BackendRegistry registry = backend_registry();
  ASSERT_GE(registry.size(), 2u);
  EXPECT_EQ(registry[0]->descriptor().backend_id, "deepseek4-mxfp4-tile16-rocm");
  EXPECT_EQ(registry[1]->descriptor().backend_id, "deepseek4-q4-k-rocm");
}

struct WalkCase {
  int32_t start, count, chunk;
  bool aligned;
  std::vector<PrefillStep> steps;
};

// Each expected list splits [start, start + count) into steps. In the aligned cases with chunk
// 2048, every step but the last ends on a multiple of four, e.g. 5..15 is cut at 8 and 12. The
// plain rule cuts only by chunk size.
TEST(Ds4PrefillWalk, StepsEndOnCompressionBoundaries) {
  const WalkCase cases[] = {
      {0, 5000, 2048, true, {{0, 2048}, {2048, 2048}, {4096, 896}, {4992, 8}}},
      {5, 10, 2048, true, {{5, 3}, {8, 4}, {12, 3}}},
      {3, 5, 2048, true, {{3, 1}, {4, 4}}},
      {130, 1000, 2048, true, {{130, 2}, {132, 124}, {256, 768}, {1024, 104}, {1128, 2}}},
      {0, 4097, 2048, true, {{0, 2048}, {2048, 2048}, {4096, 1}}},
      {0, 300, 2048, true, {{0, 256}, {256, 44}}},
      // A chunk below 4 never grows a step to the next boundary.
      {1, 6, 2, true, {{1, 2}, {3, 1}, {4, 2}, {6, 1}}},
      {5, 10, 2048, false, {{5, 10}}},
      {0, 5, 2, false, {{0, 2}, {2, 2}, {4, 1}}},
  };
  for (const WalkCase& c : cases) {
    // Both rules share one signature, so the table can pick either one per case.
    const auto rule = c.aligned ? backends::aligned_prefill_step : backends::plain_prefill_step;
    EXPECT_EQ(backends::prefill_walk(c.start, c.count, c.chunk, rule), c.steps)
        << "start " << c.start << " count " << c.count << " chunk " << c.chunk
        << (c.aligned ? " aligned" : " plain");
  }
}

class Ds4Adapter : public ::testing::Test {
 protected:
  // Each test gets a fresh Q4K image in its own TempDir.
  void SetUp() override { path_ = write_image(dir_, Ds4Experts::Q4K); }

  // Extra settings override the defaults. The helper uses EXPECT rather than ASSERT because it
  // returns a value, and it returns nullptr on failure so callers can ASSERT_TRUE on the result.
  std::unique_ptr<Backend> load(Settings extra = {}) {
    Settings s = default_settings();
    for (const auto& [k, v] : extra) s[k] = v;
    ::testing::internal::CaptureStderr();
    auto backend = deepseek4_q4k_factory().load(path_, load_settings(s));
    log_ = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(backend) << backend.error().message << "\n" << log_;
    return backend ? std::move(*backend) : nullptr;
  }

  TempDir dir_;
  std::string path_;
  std::string log_;
};

// After three tokens the expected position is 3. Position 5 and a negative prefill are both
// refused, and position 3 still succeeds afterwards, which shows neither failure moved the
// position.
TEST_F(Ds4Adapter, ForwardAtAnotherPositionIsRefusedWithoutChangingTheState) {
  auto b = load();
  ASSERT_TRUE(b);
  for (int32_t p = 0; p < 3; ++p) ASSERT_TRUE(b->forward(TokenId(10 + p), p));
  auto wrong = b->forward(7, 5);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind, NativeErrorKind::InvalidInput);
  EXPECT_EQ(wrong.error().message, "non-contiguous DeepSeek forward position 5; expected 3");
  auto negative = b->prefill({1, 2}, -1, std::nullopt);
  ASSERT_FALSE(negative);
  EXPECT_EQ(negative.error().message, "negative DeepSeek prefill position");
  EXPECT_TRUE(b->forward(7, 3));
}

// On a cold cache prefill succeeds without a value. finish_prefill then calls the declined
// callback once and forwards each token. The final forward at position 5 confirms that all five
// tokens advanced the position.
TEST_F(Ds4Adapter, ColdCacheDeclinesThePrefillAndTheEngineDecodesTokenByToken) {
  auto b = load();
  ASSERT_TRUE(b);
  const std::vector<TokenId> prompt = {3, 14, 15, 92, 65};
  auto answer = b->prefill(prompt, 0, std::nullopt);
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_FALSE(answer->has_value()) << "no expert is resident yet";
  int declined = 0;
  auto run = finish_prefill<NativeEngineError>(
      std::move(*answer), prompt.size(),
      [&]() -> EngineResult<void> {
        ++declined;
        return {};
      },
      [&](size_t i) { return b->forward(prompt[i], int32_t(i)); });
  ASSERT_TRUE(run) << run.error().message;
  EXPECT_EQ(run->path, PrefillPath::kTokenByToken);
  EXPECT_EQ(declined, 1);
  EXPECT_EQ(run->logits.size(), 1000u);
  EXPECT_TRUE(b->forward(1, int32_t(prompt.size())));
}

// Restoring all four positions keeps them and restoring five fails. Restoring two returns 0,
// meaning the state resets to the start, so the next forward must be at position 0.
TEST_F(Ds4Adapter, RestoringAShorterPrefixResetsToTheStart) {
  auto b = load();
  ASSERT_TRUE(b);
  for (int32_t p = 0; p < 4; ++p) ASSERT_TRUE(b->forward(TokenId(20 + p), p));
  EXPECT_EQ(*b->restore_prefix(4), 4u) << "keeping everything keeps everything";
  auto beyond = b->restore_prefix(5);
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().message, "cannot retain DeepSeek prefix 5 beyond current position 4");
  auto kept = b->restore_prefix(2);
  ASSERT_TRUE(kept) << kept.error().message;
  EXPECT_EQ(*kept, 0u);
  auto resumed = b->forward(22, 2);
  ASSERT_FALSE(resumed);
  EXPECT_EQ(resumed.error().message, "non-contiguous DeepSeek forward position 2; expected 0");
  EXPECT_TRUE(b->forward(20, 0));
}

// Counters are absent until enabled. The enable call's stderr is captured only to keep it out of
// the test output, and one forward then adds one count per chosen expert per MoE layer, 16 in all.
TEST_F(Ds4Adapter, FrequencyCountersNeedEnablingFirst) {
  auto b = load();
  ASSERT_TRUE(b);
  auto before = b->expert_frequency();
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().message, "DeepSeek backend has no expert frequency data");
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(b->enable_expert_frequency());
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(b->forward(9, 0));
  auto counts = b->expert_frequency();
  ASSERT_TRUE(counts) << counts.error().message;
  uint64_t total = 0;
  for (uint32_t c : *counts) total += c;
  EXPECT_EQ(total, 4u * 4u);  // four MoE layers, four experts each
}

}  // namespace
}  // namespace parvelin::deepseek4::testing
