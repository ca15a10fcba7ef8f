// The Qwen backend behind the engine facade on the narrow decode image: the test-only factory
// selected for the image's identity, the prompt fed through the shared prefill (declined by a
// backend whose GPU table has no batched prefill, then one decode step per token), and sixteen
// greedy tokens that the independent float64 reference (reference/qwen_decode_reference.py)
// chooses as well.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "engine/open_model.h"
#include "engine/prefill.h"
#include "qwen_backend_fixture.h"
#include "qwen_reference.h"
#include "settings/model_identity.h"
#include "support/qwen_test_image.h"
#include "support/temp_dir.h"

namespace parvelin::qwen35moe::testing {
namespace {

using parvelin::testing::kQwenDecodeTestShape;
using parvelin::testing::TempDir;
using parvelin::testing::write_qwen_test_image;

TokenId argmax(const std::vector<float>& v) {
  return static_cast<TokenId>(std::max_element(v.begin(), v.end()) - v.begin());
}

// The reference routes by its own top-8 (the facade does not show the GPU's choice). Where the
// 8th and 9th experts are nearly tied the two sides may pick differently; such experts carry a
// weight near 0.03 and almost equal outputs in magnitude, which moves the logits by far less than
// the 8-bit activations already do (the decode test bounds that at 4 % of the largest logit).
// On this image every greedy choice leads its runner-up by more than that, so the tokens must be
// equal, and the logits within the same bound.
constexpr double kLogitTolerance = 4e-2;

TEST(QwenFacade, SixteenGreedyTokensMatchTheIndependentReference) {
  TempDir dir;
  const std::string path = write_qwen_test_image(dir.path().string(), kQwenDecodeTestShape, 4);
  device_memory() = DeviceMemory{uint64_t{1} << 30, uint64_t{2} << 30, true};
  // Without its batched prefill entries the backend declines the prefill, so that the prompt
  // takes the facade's token-by-token path (the batched one is tested in prefill_decode_test.cpp).
  QwenGpuTable table = table_with_device_memory();
  table.prefill = nullptr;
  table.prefill_partial_begin = nullptr;
  const QwenConfiguredFactory factory(QwenBackendConfig{kQwenDecodeTestShape, &table});
  auto identity = settings::compute_model_fingerprint(path);
  ASSERT_TRUE(identity) << identity.error().message();
  ::testing::internal::CaptureStderr();
  auto engine = open_model(path, BackendSelection(std::move(*identity), factory),
                           load_settings({{"DORV_CACHE_RESERVE_MB", "0"}}), std::nullopt, false);
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(engine) << engine.error().message << "\n" << log;
  EXPECT_EQ(engine->descriptor().backend_id, "qwen35moe-rocmfp4-rocm");
  EXPECT_EQ(engine->vocab_size(), kQwenDecodeTestShape.vocab);

  const std::vector<TokenId> prompt = {1};
  ASSERT_TRUE(engine->set_prompt_length(prompt.size()));
  auto batched = engine->prefill(prompt, 0);
  ASSERT_TRUE(batched) << batched.error().message;
  auto run = finish_prefill<NativeEngineError>(
      std::move(*batched), prompt.size(), [] { return EngineResult<void>{}; },
      [&](size_t i) { return engine->forward(prompt[i], static_cast<int32_t>(i)); });
  ASSERT_TRUE(run) << run.error().message;
  EXPECT_EQ(run->path, PrefillPath::kTokenByToken);

  std::vector<int32_t> fed(prompt.begin(), prompt.end());
  std::vector<TokenId> generated;
  std::vector<float> logits = run->logits;
  std::vector<float> all_logits = logits;
  while (generated.size() < 16) {
    generated.push_back(argmax(logits));
    if (generated.size() == 16) break;
    auto next = engine->forward(generated.back(), static_cast<int32_t>(fed.size()));
    ASSERT_TRUE(next) << next.error().message;
    fed.push_back(static_cast<int32_t>(generated.back()));
    logits = std::move(*next);
    all_logits.insert(all_logits.end(), logits.begin(), logits.end());
  }

  auto ref =
      run_reference(dir.path(), path, fed, nullptr, static_cast<int>(kQwenDecodeTestShape.layers),
                    static_cast<int>(kQwenDecodeTestShape.vocab));
  ASSERT_TRUE(ref) << "the reference did not run";
  const size_t vocab = kQwenDecodeTestShape.vocab;
  for (size_t p = 0; p < fed.size(); ++p) {
    SCOPED_TRACE("position " + std::to_string(p));
    const double* expected = ref->logits.data() + p * vocab;
    const auto ref_top =
        static_cast<TokenId>(std::max_element(expected, expected + vocab) - expected);
    EXPECT_EQ(generated[p], ref_top);
    double diff = 0;
    double scale = 0;
    for (size_t v = 0; v < vocab; ++v) {
      diff = std::max(diff, std::fabs(double(all_logits[p * vocab + v]) - expected[v]));
      scale = std::max(scale, std::fabs(expected[v]));
    }
    EXPECT_LT(diff / scale, kLogitTolerance);
  }
}

}  // namespace
}  // namespace parvelin::qwen35moe::testing
