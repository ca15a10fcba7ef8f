// The tiny GLM image through the compiled registry and the engine facade: selection, greedy
// generation, the adapter's position and causal-state rules, and the expert-frequency texts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backends/glm52/glm_fixture.h"
#include "backends/registry.h"
#include "engine/open_model.h"
#include "gpu/emu/control.h"
#include "settings/model_identity.h"

namespace parvelin::glm52::testing {
namespace {

using parvelin::testing::glm_image_plan;
using parvelin::testing::TempDir;

// Each test gets its own temp dir and tiny image. SetUp fingerprints the image and picks a backend
// from the compiled registry; tests then open engines through open(). A failed ASSERT in SetUp
// makes gtest skip the test body, so selection_ is always set when a test runs.
class GlmFacade : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = glm_image_plan().write((dir_.path() / "tiny.parvelin.gguf").string());
    auto identity = settings::compute_model_fingerprint(path_);
    ASSERT_TRUE(identity) << identity.error().message();
    auto selection = select_backend(backend_registry(), *identity);
    ASSERT_TRUE(selection) << selection.error().message;
    selection_.emplace(std::move(*selection));
  }
  // Drops any injected failure still armed so that it cannot reach a later test.
  void TearDown() override { emu::clear_failures(); }

  // Each call opens a fresh engine. The extra settings override the defaults key by key. log_
  // keeps the standard error of the latest open only, for the assertions to print.
  EngineResult<NativeEngine> open(Settings extra = {}) {
    Settings s = default_settings();
    for (const auto& [k, v] : extra) s[k] = v;
    ::testing::internal::CaptureStderr();
    auto engine = open_model(path_, *selection_, load_settings(s), std::nullopt, false);
    log_ = ::testing::internal::GetCapturedStderr();
    return engine;
  }

  TempDir dir_;
  std::string path_;
  std::optional<BackendSelection> selection_;
  std::string log_;
};

TEST_F(GlmFacade, SelectsTheGlmBackendAndGeneratesGreedily) {
  EXPECT_EQ(selection_->descriptor().backend_id, "glm52-q2-k-rocm");
  auto engine = open();
  ASSERT_TRUE(engine) << engine.error().message << "\n" << log_;
  // The tiny image's vocabulary has 320 entries; the greedy steps below must keep returning logits
  // of that length.
  EXPECT_EQ(engine->vocab_size(), 320u);
  std::vector<TokenId> prompt = engine->encode("Hi");
  ASSERT_FALSE(prompt.empty());
  int32_t position = 0;
  std::vector<float> logits;
  for (TokenId t : prompt) {
    auto step = engine->forward(t, position++);
    ASSERT_TRUE(step) << step.error().message;
    logits = std::move(*step);
  }
  // Each argmax token is fed back at the next position, so positions stay contiguous as forward
  // requires.
  for (int i = 0; i < 4; ++i) {
    const auto next = static_cast<TokenId>(argmax(logits));
    auto step = engine->forward(next, position++);
    ASSERT_TRUE(step) << step.error().message;
    logits = std::move(*step);
  }
  EXPECT_EQ(logits.size(), 320u);
}

TEST_F(GlmFacade, PrefillWithoutBatchingIsLeftToTheCaller) {
  auto engine = open({{"DORV_BATCHED_PREFILL", "0"}});
  ASSERT_TRUE(engine) << log_;
  // With batched prefill off, prefill succeeds but returns an empty optional, and the caller must
  // forward the tokens itself.
  auto declined = engine->prefill({1, 2, 3}, 0);
  ASSERT_TRUE(declined) << declined.error().message;
  EXPECT_FALSE(declined->has_value());
  auto step = engine->forward(1, 0);  // the position did not move
  EXPECT_TRUE(step) << step.error().message;
}

TEST_F(GlmFacade, PrefillEqualsForwardPerToken) {
  const std::vector<TokenId> prompt = {7, 99, 12, 250, 3};
  auto batched = open();
  ASSERT_TRUE(batched) << log_;
  auto last = batched->prefill(prompt, 0);
  ASSERT_TRUE(last && last->has_value());
  auto per_token = open();
  ASSERT_TRUE(per_token) << log_;
  std::vector<float> logits;
  // Feeds the same prompt one token at a time into a second engine, giving the logits the batched
  // prefill must match.
  for (size_t i = 0; i < prompt.size(); ++i) logits = *per_token->forward(prompt[i], int32_t(i));
  // The batched prefill multiplies F16 copies of weights and inputs where the decode works in
  // F32 (glm_prefill_test.cpp holds the paths to decode closely); here the facade only has to
  // carry the chunk's last logits and leave caches the decode continues from.
  EXPECT_LT(relative_difference(**last, logits), 5e-2);
  // Both engines continue at position 5, which checks that the prefill left the caches in the
  // state decode expects.
  EXPECT_LT(relative_difference(*batched->forward(42, 5), *per_token->forward(42, 5)), 5e-2);
}

TEST_F(GlmFacade, ForwardAtAnotherPositionIsRefused) {
  auto engine = open();
  ASSERT_TRUE(engine) << log_;
  ASSERT_TRUE(engine->forward(5, 0));
  ASSERT_TRUE(engine->forward(6, 1));
  // Skipping position 2 is refused as invalid input, and the message names the expected position.
  auto wrong = engine->forward(7, 3);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message, "non-contiguous GLM forward position 3; expected 2");
  EXPECT_EQ(wrong.error().kind, NativeErrorKind::InvalidInput);
  EXPECT_TRUE(engine->forward(7, 2)) << "an argument error leaves the state as it was";
}

TEST_F(GlmFacade, AfterANativeFailureEveryForwardNeedsAReset) {
  auto engine = open();
  ASSERT_TRUE(engine) << log_;
  ASSERT_TRUE(engine->forward(5, 0));
  // The router read-back of the first MoE layer fails.
  emu::inject_failure("hipStreamSynchronize", hipErrorLaunchFailure, 1);
  ::testing::internal::CaptureStderr();
  // A native failure surfaces as a generic per-position error. The layer that failed appears only
  // on standard error.
  auto failed = engine->forward(6, 1);
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "GLM backend forward at position 1 failed");
  EXPECT_THAT(log, ::testing::HasSubstr("glm: attn layer 3 failed"));
  // After the failure, the next expected position and the failed one are both refused until reset.
  for (int32_t position : {1, 2}) {
    auto refused = engine->forward(6, position);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message,
              "cannot forward with invalid GLM causal state; reset is required");
  }
  // A reset takes the engine back to position 0, which the following forward relies on.
  ASSERT_TRUE(engine->reset());
  EXPECT_TRUE(engine->forward(5, 0));
}

TEST_F(GlmFacade, RestorePrefixKeepsOrTruncates) {
  auto engine = open();
  ASSERT_TRUE(engine) << log_;
  for (int32_t p = 0; p < 3; ++p) ASSERT_TRUE(engine->forward(TokenId(10 + p), p));
  // Retaining the whole prefix returns 3 and changes nothing. A longer prefix is refused, and a
  // shorter one truncates, so the next forward must be at position 1.
  EXPECT_EQ(*engine->restore_prefix(3), 3u);
  auto beyond = engine->restore_prefix(4);
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().message, "cannot retain GLM prefix 4 beyond current position 3");
  EXPECT_EQ(*engine->restore_prefix(1), 1u);
  EXPECT_TRUE(engine->forward(11, 1));
}

TEST(GlmBackendFrequency, CountersNeedEnablingFirst) {
  TempDir dir;
  const std::string path = glm_image_plan().write((dir.path() / "tiny.parvelin.gguf").string());
  Loaded l = load_image(path, default_settings());
  ASSERT_TRUE(l.backend) << l.log;
  Backend& b = **l.backend;
  // Before enable_expert_frequency, reading the counters is an error rather than a table of zeros.
  auto before = b.expert_frequency();
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().message, "GLM backend has no expert frequency data");
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(b.enable_expert_frequency());
  ::testing::internal::GetCapturedStderr();
  // A 3 by 16 table; sixteen is the tiny image's expert count per layer.
  EXPECT_EQ(*b.expert_frequency_shape(), std::make_pair(3u, 16u));
  ASSERT_TRUE(b.forward(9, 0));
  auto counts = b.expert_frequency();
  ASSERT_TRUE(counts) << counts.error().message;
  uint64_t total = 0;
  for (uint32_t c : *counts) total += c;
  // One forward adds one count for each chosen expert: 2 MoE layers × 4 experts = 8.
  EXPECT_EQ(total, 2u * 4u);  // two MoE layers ran, four experts each
}

}  // namespace
}  // namespace parvelin::glm52::testing
