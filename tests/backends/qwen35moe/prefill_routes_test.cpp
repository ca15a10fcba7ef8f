// The host's choices inside a partial prefill: a layer's experts in order of first use split by
// residency, the candidate order of protection, and the routes moved onto resident experts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <vector>

#include "backends/qwen35moe/qwen_prefill_routes.h"

namespace parvelin::qwen35moe {
namespace {

constexpr uint32_t kUsed = 8;
constexpr size_t kExperts = 256;

std::vector<uint8_t> resident_below(int32_t count) {
  std::vector<uint8_t> r(kExperts, 0);
  for (int32_t e = 0; e < count; ++e) r[static_cast<size_t>(e)] = 1;
  return r;
}

// Router probabilities that grow with the expert id, the same for every token.
std::vector<float> rising_probabilities(size_t tokens) {
  std::vector<float> p(tokens * kExperts);
  for (size_t i = 0; i < p.size(); ++i) p[i] = 0.001f * static_cast<float>(i % kExperts);
  return p;
}

TEST(QwenPrefillRoutes, LayerExpertsComeInOrderOfFirstUseSplitByResidency) {
  const std::vector<int32_t> ids{5, 300 % 256, 5, 2, 200, 2, 44, 200};
  std::vector<uint8_t> residency = resident_below(8);
  const auto sorted = sort_layer_experts(ids, residency);
  ASSERT_TRUE(sorted);
  EXPECT_EQ(sorted->resident, (std::vector<int32_t>{5, 2}));
  EXPECT_EQ(sorted->missing, (std::vector<int32_t>{44, 200}));
  for (int32_t bad : {-1, 256}) {
    const std::vector<int32_t> broken{1, bad};
    const auto refused = sort_layer_experts(broken, residency);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), bad);
  }
}

TEST(QwenPrefillRoutes, CandidatesSortByScoreInTotalOrderThenByAscendingId) {
  std::vector<float> scores(8, 0.0f);
  scores[1] = 2.0f;
  scores[0] = 1.0f;
  scores[2] = 1.0f;
  scores[3] = -0.0f;
  scores[4] = 0.0f;
  scores[5] = -std::numeric_limits<float>::infinity();
  std::vector<int32_t> ids{5, 4, 3, 2, 1, 0};
  sort_prefill_candidates(ids, scores);
  EXPECT_EQ(ids, (std::vector<int32_t>{1, 0, 2, 4, 3, 5}));
}

TEST(QwenPrefillRoutes, WeightProtectZeroMovesEveryNonResidentRoute) {
  // Token 0 uses resident 0 and 1; token 1 nothing resident. Sixteen experts are resident.
  std::vector<int32_t> ids{0, 1, 40, 41, 42, 43, 44, 45, 50, 51, 52, 53, 54, 55, 56, 57};
  const std::vector<int32_t> before = ids;
  const std::vector<float> weights(ids.size(), 0.9f);
  const std::vector<uint8_t> residency = resident_below(16);
  for (const PrefillProtection protection :
       {PrefillProtection{0.0f, 4}, PrefillProtection{-1.0f, 4}, PrefillProtection{0.3f, 0}}) {
    ids = before;
    const auto moved =
        freeze_prefill_routes(ids, weights, rising_probabilities(2), residency, kUsed, protection);
    ASSERT_TRUE(moved) << moved.error().message;
    EXPECT_EQ(*moved, 14u);
    for (size_t t = 0; t < 2; ++t) {
      const std::set<int32_t> token(ids.begin() + t * kUsed, ids.begin() + (t + 1) * kUsed);
      EXPECT_EQ(token.size(), kUsed) << "a token uses an expert twice";
      for (int32_t e : token) EXPECT_EQ(residency[e], 1) << e;
    }
    // The first moves of token 0 take the most probable resident experts it does not use, as
    // nothing else is in the batch's use yet: 15, 14, ...
    EXPECT_EQ(ids[2], 15);
    EXPECT_EQ(ids[3], 14);
    // Token 1 prefers experts the batch already uses (0 and 1 among them) over more probable
    // ones it does not: its choices are exactly the eight token 0 ended with.
    const std::set<int32_t> first(ids.begin(), ids.begin() + kUsed);
    const std::set<int32_t> second(ids.begin() + kUsed, ids.end());
    EXPECT_EQ(second, first);
  }
}

TEST(QwenPrefillRoutes, EqualScoresWithCapOneProtectOnlyTheLowerId) {
  // Experts 40 and 30 each carry half of one token's weight; ten experts are resident.
  std::vector<int32_t> ids{40, 0, 1, 2, 3, 4, 5, 6, 30, 0, 1, 2, 3, 4, 5, 6};
  std::vector<float> weights(ids.size(), 0.5f / 7);
  weights[0] = 0.5f;
  weights[8] = 0.5f;
  const auto moved = freeze_prefill_routes(ids, weights, rising_probabilities(2),
                                           resident_below(10), kUsed, PrefillProtection{0.3f, 1});
  ASSERT_TRUE(moved) << moved.error().message;
  EXPECT_EQ(*moved, 1u);
  EXPECT_EQ(ids[8], 30) << "the lower id stays protected";
  EXPECT_EQ(ids[0], 9) << "the other moves to the most probable resident expert left";
}

TEST(QwenPrefillRoutes, RefusalsCarryTheFreezingMessage) {
  const std::vector<float> weights(kUsed, 0.125f);
  struct Case {
    const char* name;
    std::vector<int32_t> ids;
    int32_t resident;
    const char* message;
  } cases[] = {
      {"no resident expert left for the token",
       {0, 1, 2, 3, 4, 5, 6, 100},
       7,
       "freezing Qwen prefill experts failed: no resident expert is available for protected "
       "prefill"},
      {"an id past the experts",
       {0, 1, 2, 3, 4, 5, 6, 256},
       16,
       "freezing Qwen prefill experts failed: invalid selected expert 256"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto moved = freeze_prefill_routes(c.ids, weights, rising_probabilities(1),
                                             resident_below(c.resident), kUsed, {});
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().message, c.message);
    EXPECT_EQ(moved.error().kind, NativeErrorKind::ExecutionFailed);
  }
}

}  // namespace
}  // namespace parvelin::qwen35moe
