// The Qwen backend's prefill on the narrow decode image and the emulated GPU: with every expert
// resident, and with eight cache slots per layer so that each layer's experts come from the
// cache or straight from the image; exact and approximate routing; the statistics it leaves.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "decode_image_suite.h"
#include "logit_compare.h"
#include "qwen_backend_fixture.h"
#include "support/qwen_test_image.h"

namespace parvelin::qwen35moe::testing {
namespace {

using parvelin::testing::kQwenDecodeTestShape;

// The streamed prefill runs the kernels of the resident one on the same routing, so only the
// order of f32 sums differs, which 8-bit rounding can amplify to a few tenths of a percent of the
// largest logit (see prefill_decode_test.cpp); bound 2 %.
constexpr double kSumOrderTolerance = 2e-2;

std::vector<TokenId> prompt(int n) {
  std::vector<TokenId> tokens(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) tokens[i] = TokenId((37 * i + 11) % kQwenDecodeTestShape.vocab);
  return tokens;
}

class QwenBackendPrefill : public DecodeImageSuite {
 protected:
  void SetUp() { table_ = table_with_device_memory(); }

  Loaded load_resident() {
    device_memory() = DeviceMemory{1024 * kMiB, 2048 * kMiB, true};
    return load_backend(image_, QwenBackendConfig{kQwenDecodeTestShape, &table_},
                        {{"DORV_CACHE_RESERVE_MB", "0"}});
  }
  // Eight cache slots of each layer: most of a prompt's experts are not resident.
  Loaded load_streamed(Settings extra = {}) {
    device_memory() = DeviceMemory{8 * kSlotRow + 100, 1024 * kMiB, false};
    Settings s{{"DORV_CACHE_RESERVE_MB", "0"}};
    for (const auto& [k, v] : extra) s[k] = v;
    return load_backend(image_, QwenBackendConfig{kQwenDecodeTestShape, &table_}, s);
  }

  static std::vector<float> prefill(QwenBackend& b, const std::vector<TokenId>& tokens,
                                    int32_t start) {
    auto logits = b.prefill(tokens, start, std::nullopt);
    if (!logits) throw std::runtime_error(logits.error().message);
    if (!logits->has_value()) throw std::runtime_error("prefill declined");
    return std::move(**logits);
  }
  static std::vector<float> step(QwenBackend& b, TokenId token, int32_t position) {
    auto logits = b.forward(token, position);
    if (!logits) throw std::runtime_error(logits.error().message);
    return std::move(*logits);
  }

  QwenGpuTable table_;
};

// 20 tokens take the per-pair expert path, 48 the tiled one; both continue with a decode step.
TEST_F(QwenBackendPrefill, StreamedPrefillGivesTheResidentPrefillsLogitsAndCountsItsMisses) {
  Loaded resident = load_resident();
  ASSERT_TRUE(resident.backend) << resident.log;
  ASSERT_TRUE(resident.qwen().all_resident());
  Loaded streamed = load_streamed();
  ASSERT_TRUE(streamed.backend) << streamed.backend.error().message << "\n" << streamed.log;
  ASSERT_FALSE(streamed.qwen().all_resident());
  for (int n : {20, 48}) {
    SCOPED_TRACE("n = " + std::to_string(n));
    ASSERT_TRUE(resident.qwen().reset());
    ASSERT_TRUE(streamed.qwen().reset());
    const CacheStats before = streamed.qwen().cache_stats();
    const uint64_t uses_before = resident.qwen().resident_expert_uses();
    const auto tokens = prompt(n);
    const auto expected = prefill(resident.qwen(), tokens, 0);
    const auto got = prefill(streamed.qwen(), tokens, 0);
    EXPECT_LT(normalised_error(got, expected), kSumOrderTolerance);
    EXPECT_EQ(resident.qwen().resident_expert_uses() - uses_before,
              uint64_t(n) * kQwenDecodeTestShape.layers * 8);
    const CacheStats after = streamed.qwen().cache_stats();
    EXPECT_GT(after.misses, before.misses) << "experts read around the cache count as misses";
    EXPECT_EQ(after.car_substitutions, before.car_substitutions);
    EXPECT_EQ(streamed.qwen().position(), n);
    EXPECT_LT(normalised_error(step(streamed.qwen(), 5, n), step(resident.qwen(), 5, n)),
              kSumOrderTolerance);
  }
}

// Without protection every route moves onto a resident expert: nothing is read around the cache
// and every moved route is counted.
TEST_F(QwenBackendPrefill, ApproximatePrefillWithoutProtectionKeepsToResidentExperts) {
  Loaded l =
      load_streamed({{"DORV_PREFILL_APPROXIMATE", "1"}, {"DORV_PREFILL_WEIGHT_PROTECT", "0"}});
  ASSERT_TRUE(l.backend) << l.backend.error().message << "\n" << l.log;
  QwenBackend& b = l.qwen();
  // A first token fills the cache with some experts of every layer.
  (void)step(b, 3, 0);
  const CacheStats before = b.cache_stats();
  (void)prefill(b, prompt(12), 1);
  const CacheStats after = b.cache_stats();
  EXPECT_EQ(after.misses, before.misses);
  EXPECT_GT(after.car_substitutions, before.car_substitutions);
  EXPECT_EQ(b.position(), 13);
}

TEST_F(QwenBackendPrefill, RefusalsBeforeAnyWorkChangeNothing) {
  Loaded l = load_resident();
  ASSERT_TRUE(l.backend) << l.log;
  QwenBackend& b = l.qwen();
  struct Case {
    const char* name;
    std::vector<TokenId> tokens;
    int32_t start;
    const char* message;
  } cases[] = {
      {"empty", {}, 0, "cannot prefill an empty token sequence"},
      {"other position", {1, 2}, 3, "Qwen recurrent state expects position 0, got 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto refused = b.prefill(c.tokens, c.start, std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, c.message);
    EXPECT_FALSE(b.poisoned());
    EXPECT_EQ(b.position(), 0);
  }
  // A token past the vocabulary is refused by the GPU after the prefill began: poisoned.
  auto failed = b.prefill({1, TokenId(kQwenDecodeTestShape.vocab)}, 0, std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message,
            "Qwen backend batched GPU prefill failed: Qwen prefill token is outside the "
            "vocabulary");
  EXPECT_TRUE(b.poisoned());
  ASSERT_TRUE(b.reset());
  EXPECT_EQ(prefill(b, {1, 2, 3}, 0).size(), kQwenDecodeTestShape.vocab);
  EXPECT_EQ(b.position(), 3);
}

}  // namespace
}  // namespace parvelin::qwen35moe::testing
