// Prefill then decode against decode alone, through the engine facade, for the families whose own
// tests stop below it: Qwen3.5-MoE (its prefill is held against decode at the GPU-context and
// backend levels in tests/backends/qwen35moe). GLM-5.2 has this test beside its facade
// (tests/backends/glm52/glm_facade_test.cpp, PrefillEqualsForwardPerToken).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "backends/qwen35moe/test_entry.h"
#include "e2e/tiny_models.h"
#include "engine/open_model.h"
#include "settings/model_identity.h"
#include "support/qwen_test_image.h"

namespace parvelin::testing {
namespace {

// The batched prefill and the decode sum in different orders; where a sum crosses an 8-bit
// rounding boundary of the activations the difference grows through the layers, measured below
// 1 % of the largest logit on this image (tests/backends/qwen35moe/prefill_decode_test.cpp).
// Bound 4 %: a wrong position, state hand-over or cache row moves the logits by tens of percent.
constexpr double kTolerance = 4e-2;

double relative_difference(const std::vector<float>& a, const std::vector<float>& b) {
  double diff = 0;
  double scale = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    diff = std::max(diff, std::fabs(double(a[i]) - b[i]));
    scale = std::max(scale, std::fabs(double(b[i])));
  }
  return diff / scale;
}

TokenId argmax(const std::vector<float>& logits) {
  return static_cast<TokenId>(std::max_element(logits.begin(), logits.end()) - logits.begin());
}

NativeEngine open_qwen(const TinyModel& model, const BackendFactory& factory) {
  auto identity = settings::compute_model_fingerprint(model.image);
  if (!identity) throw std::runtime_error(identity.error().message());
  settings::SettingsOverlay overlay;
  overlay.insert("DORV_CACHE_RESERVE_MB", "0");
  overlay.insert("DORV_BATCHED_PREFILL", "1");
  auto engine = open_model(model.image.string(), BackendSelection(std::move(*identity), factory),
                           LoadSettings::from_overlay(std::move(overlay)), std::nullopt, false);
  if (!engine) throw std::runtime_error(engine.error().message);
  return std::move(*engine);
}

TEST(FacadePrefill, QwenPrefillThenDecodeFollowsDecodeAlone) {
  const TinyModel& model = tiny_model("qwen35moe");
  const qwen35moe::QwenConfiguredFactory factory(qwen35moe::QwenBackendConfig{kQwenDecodeTestShape});
  std::vector<TokenId> prompt;
  for (int i = 0; i < 12; ++i) prompt.push_back(TokenId((37 * i + 11) % kQwenDecodeTestShape.vocab));

  NativeEngine batched = open_qwen(model, factory);
  ASSERT_TRUE(batched.set_prompt_length(prompt.size()));
  auto prefilled = batched.prefill(prompt, 0);
  ASSERT_TRUE(prefilled) << prefilled.error().message;
  ASSERT_TRUE(prefilled->has_value()) << "the backend declined its batched prefill";

  NativeEngine stepwise = open_qwen(model, factory);
  std::vector<float> expected;
  for (size_t i = 0; i < prompt.size(); ++i) {
    auto step = stepwise.forward(prompt[i], static_cast<int32_t>(i));
    ASSERT_TRUE(step) << step.error().message;
    expected = std::move(*step);
  }
  std::vector<float> got = std::move(**prefilled);
  // Four greedy steps on from the prompt: the caches the prefill left must carry the decode.
  for (int32_t position = static_cast<int32_t>(prompt.size());; ++position) {
    SCOPED_TRACE("position " + std::to_string(position));
    EXPECT_LT(relative_difference(got, expected), kTolerance);
    const TokenId next = argmax(expected);
    EXPECT_EQ(argmax(got), next);
    if (position == static_cast<int32_t>(prompt.size()) + 4) break;
    auto a = batched.forward(next, position);
    auto b = stepwise.forward(next, position);
    ASSERT_TRUE(a && b);
    got = std::move(*a);
    expected = std::move(*b);
  }
}

}  // namespace
}  // namespace parvelin::testing
