// The approximate-mode route rewriting of the DeepSeek-4 prefill over small hand-made layers:
// which slots keep their expert, which take a resident one or are dropped, which missing experts
// are protected, and the weights and expert lists handed to the GPU.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <vector>

#include "backends/common/prefill_route_picks.h"
#include "backends/deepseek4/prefill_routing.h"

namespace parvelin::deepseek4::testing {
namespace {

// Eight experts; 0, 1 and 2 are resident.
constexpr int32_t kExperts = 8;
const std::array<uint8_t, kExperts> kResident = {1, 1, 1, 0, 0, 0, 0, 0};
// Router scores of the token: expert 2 scores highest among the resident, then 1, then 0.
const std::array<float, kExperts> kScores = {0.1f, 0.2f, 0.3f, 0.9f, 0.8f, 0.7f, 0.6f, 0.5f};

struct FixCase {
  const char* what;
  std::vector<int32_t> ids;
  std::vector<float> weights;
  float threshold;
  int32_t budget;
  std::vector<int32_t> want_ids;
  std::vector<float> want_weights;
  int32_t want_kept;
};

TEST(Ds4FixPrefillRoutes, KeepsReplacesOrDropsEachSlot) {
  const FixCase cases[] = {
      {"all resident: only ordered by weight", {0, 2, 1}, {0.1f, 0.5f, 0.4f}, 0.3f, 3,
       {2, 1, 0}, {0.5f, 0.4f, 0.1f}, 0},
      {"a heavy missing expert stays and counts; a light one takes the best free resident",
       {3, 4, 0}, {0.6f, 0.1f, 0.3f}, 0.3f, 3, {3, 0, 2}, {0.6f, 0.3f, 0.1f}, 1},
      {"threshold 0 replaces every missing slot, heaviest first", {3, 4, 5}, {0.5f, 0.3f, 0.2f},
       0.0f, 3, {2, 1, 0}, {0.5f, 0.3f, 0.2f}, 0},
      {"no free resident left: the slot is dropped", {3, 4, 5, 6}, {0.4f, 0.3f, 0.2f, 0.1f}, 0.0f,
       4, {2, 1, 0, -1}, {0.4f, 0.3f, 0.2f, 0.0f}, 0},
      {"budget 0 keeps one slot", {0, 1, 2}, {0.2f, 0.5f, 0.3f}, 0.3f, 0, {1, -1, -1},
       {0.5f, 0.0f, 0.0f}, 0},
      {"a negative id is never kept by its share", {-1, 0}, {0.9f, 0.1f}, 0.3f, 2, {2, 0},
       {0.9f, 0.1f}, 0},
      {"the share counts positive weights only", {3, 0}, {0.3f, -0.7f}, 0.5f, 2, {3, 0},
       {0.3f, -0.7f}, 1},
  };
  for (const FixCase& c : cases) {
    std::vector<int32_t> ids = c.ids;
    std::vector<float> weights = c.weights;
    const int32_t kept = fix_prefill_routes(kResident.data(), kExperts, kScores.data(), kExperts,
                                            ids.data(), int32_t(ids.size()), c.threshold,
                                            weights.data(), int32_t(weights.size()), c.budget);
    EXPECT_EQ(kept, c.want_kept) << c.what;
    EXPECT_EQ(ids, c.want_ids) << c.what;
    EXPECT_EQ(weights, c.want_weights) << c.what;
  }
}

TEST(Ds4FixPrefillRoutes, EqualScoresGiveTheLowestId) {
  const std::array<float, kExperts> flat = {0.5f, 0.5f, 0.5f, 0.9f, 0, 0, 0, 0};
  std::vector<int32_t> ids = {3};
  std::vector<float> weights = {1.0f};
  fix_prefill_routes(kResident.data(), kExperts, flat.data(), kExperts, ids.data(), 1, 0.0f,
                     weights.data(), 1, 1);
  EXPECT_EQ(ids[0], 0);
}

TEST(Ds4FixPrefillRoutes, RefusedShapesChangeNothing) {
  struct Shape {
    int32_t route_length, score_count, weight_count;
  };
  for (const Shape& s : {Shape{0, kExperts, 0}, Shape{17, kExperts, 17}, Shape{2, kExperts - 1, 2},
                         Shape{2, kExperts, 3}}) {
    std::vector<int32_t> ids(17, 4);
    std::vector<float> weights(17, 0.5f);
    EXPECT_EQ(fix_prefill_routes(kResident.data(), kExperts, kScores.data(), s.score_count,
                                 ids.data(), s.route_length, 0.0f, weights.data(), s.weight_count,
                                 s.route_length),
              0);
    EXPECT_EQ(ids, std::vector<int32_t>(17, 4));
    EXPECT_EQ(weights, std::vector<float>(17, 0.5f));
  }
}

TEST(Ds4NormalizeRouteWeights, ScalesToTheTargetOverThePositiveSum) {
  std::vector<float> w = {1.0f, 3.0f, -2.0f};
  normalize_route_weights(w.data(), 3, 1.5f);
  EXPECT_FLOAT_EQ(w[0], 0.375f);
  EXPECT_FLOAT_EQ(w[1], 1.125f);
  EXPECT_FLOAT_EQ(w[2], -0.75f);
  std::vector<float> tiny = {1e-6f, 0.0f};
  normalize_route_weights(tiny.data(), 2, 1.0f);
  EXPECT_FLOAT_EQ(tiny[0], 1e-6f * 16384.0f) << "the sum is held at 2^-14";
}

// Three tokens of two slots over the eight experts above (scores equal for every token).
struct ProtectCase {
  const char* what;
  int32_t protect;
  std::vector<int32_t> ids;
  std::vector<float> weights;
  std::vector<int32_t> want_ids;
  ProtectionCounts want;
};

TEST(Ds4ProtectPrefillRoutes, ProtectsTheHeaviestMissingExpertsAndFoldsTheRest) {
  const ProtectCase cases[] = {
      {"one protected: 3 (share 0.8) beats 4 (0.6); 4 moves to a used resident expert", 1,
       {3, 0, 4, 1, 3, 2}, {0.8f, 0.2f, 0.6f, 0.4f, 0.5f, 0.5f}, {3, 0, 2, 1, 3, 2},
       {3, 1, 2, 2}},
      {"none protected: every missing route moves", 0, {3, 0, 4, 1, 3, 2},
       {0.8f, 0.2f, 0.6f, 0.4f, 0.5f, 0.5f}, {2, 0, 2, 1, 1, 2}, {3, 0, 2, 0}},
      {"a tie in share protects the lower id", 1, {4, 0, 3, 0, 1, 2},
       {0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f}, {2, 0, 3, 0, 1, 2}, {3, 1, 2, 1}},
      {"no used resident expert outside the route: the slot stays", 0, {3, 0, 0, 3, 3, 0},
       {0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f}, {3, 0, 0, 3, 3, 0}, {1, 0, 1, 0}},
      {"every route resident: nothing is read", 4, {0, 1, 1, 2, 2, 0},
       {0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f}, {0, 1, 1, 2, 2, 0}, {3, 0, 0, 0}},
  };
  std::vector<float> scores;
  for (int t = 0; t < 3; ++t) scores.insert(scores.end(), kScores.begin(), kScores.end());
  for (const ProtectCase& c : cases) {
    std::vector<int32_t> ids = c.ids;
    const ProtectionCounts got = protect_prefill_routes(
        kResident.data(), scores.data(), ids.data(), c.weights.data(), 3, 2, kExperts, c.protect);
    EXPECT_EQ(ids, c.want_ids) << c.what;
    EXPECT_EQ(got.resident_unique, c.want.resident_unique) << c.what;
    EXPECT_EQ(got.protected_count, c.want.protected_count) << c.what;
    EXPECT_EQ(got.candidates, c.want.candidates) << c.what;
    EXPECT_EQ(got.nvme_picks, c.want.nvme_picks) << c.what;
  }
}

TEST(Ds4CollectRouteExperts, DistinctIdsInOrderOfFirstAppearance) {
  std::array<int32_t, backends::kRouteTable> out{};
  const std::vector<int32_t> ids = {5, -1, 3, 5, 0, 3, -1};
  ASSERT_EQ(backends::collect_route_experts(ids.data(), ids.size(), out), 3);
  EXPECT_EQ(out[0], 5);
  EXPECT_EQ(out[1], 3);
  EXPECT_EQ(out[2], 0);
  std::vector<int32_t> many;
  for (int32_t i = 0; i < 300; ++i) many.push_back(i);
  many.push_back(7);
  EXPECT_EQ(backends::collect_route_experts(many.data(), many.size(), out), 256)
      << "a 257th distinct id ends the scan";
  EXPECT_EQ(out[255], 255);
}

}  // namespace
}  // namespace parvelin::deepseek4::testing
