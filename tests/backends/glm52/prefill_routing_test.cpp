// Host routing of a prefill chunk: exact top-k, the approximate substitution of experts that are
// not resident, the protection pass that lets the heaviest missing experts load, ties, and the
// grouped expert rows built from the result.
#include "backends/glm52/prefill_routing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace parvelin::glm52 {
namespace {

using ::testing::ElementsAreArray;
using ::testing::FloatNear;
using ::testing::Pointwise;

struct RoutingCase {
  const char* name = "";
  int32_t experts = 6;
  int32_t used = 2;
  std::vector<std::vector<float>> scores{};  // one row per token
  std::vector<float> bias{};
  std::vector<int32_t> resident{};
  PrefillRouteSettings settings{};
  float scale = 1.0f;
  std::vector<int32_t> selected{};  // expected, n x used
  std::vector<float> weights{};     // expected, n x used
  int64_t substitutions = 0;
};

PrefillRouteSettings approx(float wp, int32_t protect = 4) { return {true, wp, protect}; }

const std::vector<RoutingCase>& cases() {
  static const std::vector<RoutingCase> c = {
      {.name = "exact: top-k by biased score, weights from plain scores, normalised and scaled",
       .scores = {{0.9f, 0.1f, 0.5f, 0.3f, 0.2f, 0.0f}},
       .bias = {0.0f, 0.7f, 0.0f, 0.0f, 0.0f, 0.0f},
       .scale = 2.0f,
       .selected = {0, 1},
       .weights = {1.8f, 0.2f}},
      {.name = "exact mode keeps missing experts",
       .scores = {{0.9f, 0.8f, 0.5f, 0.3f, 0.2f, 0.0f}},
       .resident = {4, 5},
       .selected = {0, 1},
       .weights = {0.9f / 1.7f, 0.8f / 1.7f}},
      {.name = "no weight protection: a missing slot takes the best resident expert, weight kept",
       .scores = {{0.9f, 0.6f, 0.5f, 0.4f, 0.2f, 0.0f}},
       .resident = {0, 3, 4},
       .settings = approx(0.0f),
       .selected = {0, 3},
       .weights = {0.6f, 0.4f},
       .substitutions = 1},
      {.name = "equal candidates: the lower id wins the first substitution",
       .scores = {{0.9f, 0.6f, 0.5f, 0.4f, 0.4f, 0.0f}},
       .resident = {0, 4, 3},
       .settings = approx(0.0f),
       .selected = {0, 3},
       .weights = {0.6f, 0.4f},
       .substitutions = 1},
      {.name = "a slot holding at least the protected share keeps its expert",
       .scores = {{0.5f, 0.3f, 0.1f, 0.05f, 0.0f, 0.0f}},
       .resident = {2},
       .settings = approx(0.35f, 0),
       // Both shares (0.625, 0.375) reach 0.35, so the first pass keeps both. Nothing may be
       // protected: the second pass moves slot 0 to the resident expert 2; slot 1 then has no
       // candidate left and keeps expert 1.
       .selected = {2, 1},
       .weights = {0.5f / 0.8f, 0.3f / 0.8f},
       .substitutions = 1},
      {.name = "later tokens may use experts earlier tokens chose",
       .scores = {{0.9f, 0.8f, 0.0f, 0.0f, 0.1f, 0.0f}, {0.7f, 0.0f, 0.6f, 0.0f, 0.0f, 0.5f}},
       .resident = {4},
       .settings = approx(0.0f),
       // Token 0: slot 0 moves to the only working expert 4; slot 1 finds no candidate left and
       // keeps expert 1, which joins the working set. Token 1: experts 1 and 4 both score 0, so
       // the lower id takes slot 0 and expert 4 slot 1. No protection pass without a share.
       .selected = {4, 1, 1, 4},
       .weights = {0.9f / 1.7f, 0.8f / 1.7f, 0.7f / 1.3f, 0.6f / 1.3f},
       .substitutions = 3},
      {.name = "protection keeps the missing expert of the largest share, ties to the lower id",
       .experts = 6,
       .used = 2,
       .scores = {{0.6f, 0.6f, 0.0f, 0.1f, 0.2f, 0.0f}},
       .resident = {3, 4},
       .settings = approx(0.3f, 1),
       // Both missing experts hold half of the weight and stay in the first pass; the
       // protection keeps expert 0 (tie, lower id) and moves expert 1 to resident expert 4.
       .selected = {0, 4},
       .weights = {0.5f, 0.5f},
       .substitutions = 1},
      {.name = "second pass ties go to the lower id",
       .scores = {{0.6f, 0.5f, 0.0f, 0.2f, 0.2f, 0.0f}},
       .resident = {4, 3},
       .settings = approx(0.3f, 0),
       .selected = {3, 4},
       .weights = {0.6f / 1.1f, 0.5f / 1.1f},
       .substitutions = 2},
      {.name = "a token whose scores sum to nothing gets zero weights",
       .scores = {{0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f}},
       .bias = {0.0f, 0.0f, 0.0f, 0.0f, 1.0f, 2.0f},
       .selected = {5, 4},
       .weights = {0.0f, 0.0f}},
  };
  return c;
}

class PrefillRoutingCases : public ::testing::TestWithParam<RoutingCase> {};

TEST_P(PrefillRoutingCases, SelectAndWeigh) {
  const RoutingCase& c = GetParam();
  std::vector<float> flat;
  for (const auto& row : c.scores) flat.insert(flat.end(), row.begin(), row.end());
  PrefillRouteInput in;
  in.scores = flat;
  in.bias = c.bias.empty() ? nullptr : c.bias.data();
  in.tokens = int32_t(c.scores.size());
  in.experts = c.experts;
  in.used = c.used;
  in.weights_scale = c.scale;
  for (int32_t id : c.resident) in.resident[size_t(id)] = true;
  in.settings = c.settings;
  PrefillRouting out;
  PrefillRouteFault fault;
  ASSERT_TRUE(glm_prefill_route(in, out, fault)) << c.name;
  EXPECT_THAT(out.selected, ElementsAreArray(c.selected)) << c.name;
  EXPECT_THAT(out.weights, Pointwise(FloatNear(1e-6f), c.weights)) << c.name;
  EXPECT_EQ(out.substitutions, c.substitutions) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Glm, PrefillRoutingCases, ::testing::ValuesIn(cases()));

// Fewer experts than slots: the empty slot carries id -1 and is reported.
TEST(PrefillRouting, ReportsATopKSlotWithoutAScore) {
  const std::vector<float> scores = {0.5f, 0.25f};
  PrefillRouteInput in;
  in.scores = scores;
  in.tokens = 1;
  in.experts = 2;
  in.used = 3;
  PrefillRouting out;
  PrefillRouteFault fault;
  ASSERT_FALSE(glm_prefill_route(in, out, fault));
  EXPECT_EQ(fault.token, 0);
  EXPECT_EQ(fault.slot, 2);
  EXPECT_EQ(fault.id, -1);
  EXPECT_TRUE(std::isnan(fault.score));
}

// Many tokens over a small resident set: however the routing goes, a layer loads no more
// missing experts than the protection allows.
TEST(PrefillRouting, ApproximateRoutingLoadsAtMostTheProtectedMissingExperts) {
  constexpr int32_t kExperts = 16, kUsed = 4, kTokens = 40;
  std::vector<float> scores;
  uint32_t state = 7;
  for (int32_t i = 0; i < kExperts * kTokens; ++i) {
    state = state * 1664525u + 1013904223u;
    scores.push_back(float(state >> 8) / float(1u << 24));
  }
  for (int32_t protect : {0, 1, 3}) {
    PrefillRouteInput in;
    in.scores = scores;
    in.tokens = kTokens;
    in.experts = kExperts;
    in.used = kUsed;
    for (int32_t id : {1, 4, 7, 9, 12}) in.resident[size_t(id)] = true;
    in.settings = approx(0.3f, protect);
    PrefillRouting out;
    PrefillRouteFault fault;
    ASSERT_TRUE(glm_prefill_route(in, out, fault));
    std::set<int32_t> missing;
    for (int32_t id : out.selected) {
      if (!in.resident[size_t(id)]) missing.insert(id);
    }
    EXPECT_LE(int32_t(missing.size()), protect);
    EXPECT_GT(out.substitutions, 0);
  }
}

TEST(PrefillRouting, ExpertRowsGroupByFirstAppearanceInTokenOrder) {
  const std::vector<int32_t> selected = {5, 2, 2, 7, 5, 7};
  const std::vector<float> weights = {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f};
  const PrefillExpertRows r = glm_prefill_expert_rows(selected, weights, 3, 2);
  EXPECT_THAT(r.unique, ElementsAreArray({5, 2, 7}));
  EXPECT_THAT(r.counts, ElementsAreArray({2, 2, 2}));
  EXPECT_THAT(r.offsets, ElementsAreArray({0, 2, 4, 6}));
  EXPECT_THAT(r.row_tokens, ElementsAreArray({0, 2, 0, 1, 1, 2}));
  EXPECT_THAT(r.row_weights, ElementsAreArray({0.1f, 0.5f, 0.2f, 0.3f, 0.4f, 0.6f}));
}

}  // namespace
}  // namespace parvelin::glm52
