#include "car/car_substitute.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace parvelin::car {
namespace {

// Resident experts given by a set; records every probe call.
class SetProbe : public ResidencyProbe {
 public:
  explicit SetProbe(std::set<int32_t> resident) : resident_(std::move(resident)) {}
  bool is_resident(int32_t, int32_t expert) const override {
    ++calls;
    return resident_.contains(expert);
  }
  mutable int calls = 0;

 private:
  std::set<int32_t> resident_;
};

struct Routed {
  std::vector<int32_t> ids;
  std::vector<float> weights;
  std::vector<float> scores;
  std::vector<uint8_t> miss;

  CarRoute route() {
    CarRoute r;
    r.ids = ids;
    r.weights = weights;
    r.scores = scores;
    r.miss = miss;
    r.layer = 0;
    r.n_experts = static_cast<int32_t>(scores.size());
    r.candidate_limit = r.n_experts;
    return r;
  }
};

CarState enabled(float threshold, CarMetric metric = CarMetric::ScoreRatio) {
  CarState state;
  state.threshold = threshold;
  state.enabled = threshold < 1.0f;
  state.metric = metric;
  return state;
}

TEST(CarSubstitute, ScoreRatioAcceptsExactlyAtTheThreshold) {
  for (const auto& [threshold, accepted] : {std::pair{0.75f, true}, std::pair{0.76f, false}}) {
    Routed r{{0}, {0.4f}, {0.4f, 0.3f}, {1}};
    CarState state = enabled(threshold);
    CarRoute route = r.route();
    CarOutcome outcome;
    const uint32_t n = car_substitute(state, SetProbe({1}), route, outcome);
    EXPECT_EQ(n, accepted ? 1u : 0u) << threshold;
    EXPECT_EQ(r.ids[0], accepted ? 1 : 0);
    EXPECT_EQ(state.rejected, accepted ? 0u : 1u);
    EXPECT_EQ(state.car_nvme_avoided, n);
  }
}

TEST(CarSubstitute, PicksHighestResidentUnchosenCandidateLowerIndexOnTies) {
  // Slot 0 misses expert 0; experts 2 and 3 tie; expert 4 is chosen already by slot 1.
  Routed r{{0, 4, 5}, {0.5f, 0.3f, 0.2f}, {0.5f, 0.0f, 0.4f, 0.4f, 0.9f, 0.2f}, {1, 0, 1}};
  CarState state = enabled(0.0f);
  CarRoute route = r.route();
  CarOutcome outcome;
  EXPECT_EQ(car_substitute(state, SetProbe({1, 2, 3, 4}), route, outcome), 2u);
  EXPECT_EQ(r.ids, (std::vector<int32_t>{2, 4, 3}));  // slot 2 cannot take 2 again
  EXPECT_EQ(r.miss, (std::vector<uint8_t>{0, 0, 0}));
  EXPECT_FLOAT_EQ(r.weights[0], 0.4f);  // without dampening: the substitute's score
  EXPECT_EQ(outcome.replaced_count, 2u);
  EXPECT_EQ(outcome.replaced[0], 0);
  EXPECT_EQ(outcome.replaced[1], 5);
  EXPECT_EQ(outcome.substitutions, 2u);
}

TEST(CarSubstitute, DampenKeepsTheReplacedWeight) {
  Routed r{{0}, {0.7f}, {0.5f, 0.45f}, {1}};
  CarState state = enabled(0.5f);
  state.dampen = true;
  CarRoute route = r.route();
  CarOutcome outcome;
  ASSERT_EQ(car_substitute(state, SetProbe({1}), route, outcome), 1u);
  EXPECT_FLOAT_EQ(r.weights[0], 0.7f);
}

TEST(CarSubstitute, NoCandidateOrInvalidIdIsRejectedAndZeroWeightSkipped) {
  Routed r{{0, 9, 1}, {0.5f, 0.3f, 0.0f}, {0.5f, 0.4f, 0.3f}, {1, 1, 1}};
  CarState state = enabled(0.0f);
  CarRoute route = r.route();
  CarOutcome outcome;
  EXPECT_EQ(car_substitute(state, SetProbe({}), route, outcome), 0u);
  EXPECT_EQ(state.rejected, 2u);  // no resident candidate; id 9 outside the layer
  EXPECT_EQ(r.ids, (std::vector<int32_t>{0, 9, 1}));
}

TEST(CarMetric, AdditiveAndRetainedContributionFollowTheShares) {
  const std::vector<float> weights{0.6f, 0.4f};
  EXPECT_NEAR(car_metric(weights, CarMetric::Additive, 0.4f, 0.2f), 0.85f, 1e-6);
  EXPECT_NEAR(car_metric(weights, CarMetric::RetainedContribution, 0.4f, 0.2f), 0.625f, 1e-6);
  EXPECT_FLOAT_EQ(car_metric(weights, CarMetric::ScoreRatio, 0.4f, 0.3f), 0.75f);
  EXPECT_EQ(car_metric(weights, CarMetric::ScoreRatio, 0.0f, 0.3f), 0.0f);
  EXPECT_EQ(car_metric(weights, CarMetric::RetainedContribution, 0.0f, 0.3f), 0.0f);
}

TEST(CarSubstitute, WarmupAndRefreshSuppressTokens) {
  struct Case {
    int32_t warmup, period, window;
    std::vector<uint64_t> silent, active;
  };
  const std::vector<Case> cases = {
      {3, 0, 0, {1, 2, 3}, {4, 5}},
      {0, 8, 2, {1, 8, 9, 16, 17}, {2, 7, 10, 15}},
      {0, 8, -1, {1, 2, 3, 8}, {}},
  };
  for (const Case& c : cases) {
    for (bool expect_active : {false, true}) {
      for (uint64_t token : expect_active ? c.active : c.silent) {
        Routed r{{0}, {0.5f}, {0.5f, 0.5f}, {1}};
        CarState state = enabled(0.0f);
        state.warmup = c.warmup;
        state.refresh_period = c.period;
        state.refresh_window = c.window;
        state.tokens = token;
        CarRoute route = r.route();
        CarOutcome outcome;
        EXPECT_EQ(car_substitute(state, SetProbe({1}), route, outcome), expect_active ? 1u : 0u)
            << "warmup " << c.warmup << " refresh " << c.period << ":" << c.window << " token "
            << token;
      }
    }
  }
}

TEST(CarSubstitute, MalformedRoutesAndDisabledStateDoNothing) {
  SetProbe probe({1});
  for (int variant = 0; variant < 4; ++variant) {
    Routed r{{0}, {0.5f}, {0.5f, 0.5f}, {1}};
    CarState state = enabled(variant == 0 ? 1.0f : 0.0f);
    CarRoute route = r.route();
    if (variant == 1) route.skip = true;
    if (variant == 2) route.layer = -1;
    if (variant == 3) route.n_experts = 3;  // more experts than scores
    CarOutcome outcome;
    outcome.substitutions = 7;
    EXPECT_EQ(car_substitute(state, probe, route, outcome), 0u) << variant;
    EXPECT_EQ(outcome.substitutions, 0u);
    EXPECT_EQ(r.ids[0], 0);
  }
  EXPECT_EQ(probe.calls, 0);
}

TEST(Renormalize, ScalesToTheRequestedSum) {
  std::vector<float> w{1.0f, 3.0f};
  EXPECT_FLOAT_EQ(renormalize_route_weights(w, 0.0f), 0.25f);
  EXPECT_FLOAT_EQ(w[0] + w[1], 1.0f);
  EXPECT_FLOAT_EQ(renormalize_route_weights(w, 2.5f), 2.5f);
  EXPECT_FLOAT_EQ(w[1], 1.875f);
  std::vector<float> zeros{0.0f, 0.0f};
  EXPECT_FLOAT_EQ(renormalize_route_weights(zeros, 0.0f), 16384.0f);
  EXPECT_EQ(zeros[0], 0.0f);
  std::vector<float> empty;
  EXPECT_EQ(renormalize_route_weights(empty, 3.0f), 1.0f);
}

TEST(MapResidencyProbe, ReadsTheMapIgnoringTheLayer) {
  const std::vector<uint8_t> map{0, 1, 2};
  MapResidencyProbe probe(map);
  EXPECT_FALSE(probe.is_resident(0, 0));
  EXPECT_TRUE(probe.is_resident(99, 1));
  EXPECT_TRUE(probe.is_resident(-1, 2));
  EXPECT_FALSE(probe.is_resident(0, 3));
  EXPECT_FALSE(probe.is_resident(0, -1));
}

}  // namespace
}  // namespace parvelin::car
