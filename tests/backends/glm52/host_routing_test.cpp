/*
 * Tests glm_route_layer, which picks a layer's experts from router scores and weighs them. Each
 * table case sets scores, an optional bias, the slot count, which experts are resident, an
 * optional CAR state and the route settings; the test then checks the chosen ids, their normalised
 * weights, the dropped and resident-only counters and the CAR token count. Two further tests check
 * that a layer with fewer candidates than slots is refused with one exact stderr line, and that
 * routing twice with one CarState counts a single CAR token.
 */
#include "backends/glm52/host_routing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace parvelin::glm52 {
namespace {

using ::testing::ElementsAreArray;

// Used as a score and as a bias to check that a NaN expert is never chosen.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

struct RouteCase {
  const char* name = "";
  std::vector<float> scores{};
  std::vector<float> bias{};        // empty: the layer has none
  int32_t used = 2;
  std::vector<uint8_t> residency{}; // empty: nothing resident
  bool cache_aware = false;         // an expert cache with CAR admitted
  float car_threshold = 2.0f;       // unreachable by the score ratio: CAR itself never swaps
  GlmRouteSettings settings{};
  float scale = 1.0f;
  std::vector<int32_t> ids{};       // expected selection
  std::vector<float> weights{};     // expected normalised weights
  uint32_t dropped = 0;
  uint32_t resident_only = 0;
};

std::vector<float> share(std::vector<float> w, float scale = 1.0f) {
  float sum = 0.0f;
  for (float v : w) sum += v;
  for (float& v : w) v = v * scale / std::max(sum, 0x1p-14f);
  return w;
}

const std::vector<RouteCase>& route_cases() {
  static const std::vector<RouteCase> cases = {
      {.name = "equal scores rank the lower id first",
       .scores = {0.5f, 0.7f, 0.7f, 0.1f},
       .ids = {1, 2},
       .weights = share({0.7f, 0.7f})},
      {.name = "bias ranks but plain scores weigh",
       .scores = {0.9f, 0.2f, 0.3f, 0.8f},
       .bias = {0.0f, 1.0f, 0.0f, 0.0f},
       .ids = {1, 0},
       .weights = share({0.2f, 0.9f})},
      {.name = "a NaN score or bias never enters the ranking",
       .scores = {kNaN, 0.2f, 0.3f, 0.8f},
       .bias = {0.0f, 0.0f, 0.0f, kNaN},
       .ids = {2, 1},
       .weights = share({0.3f, 0.2f})},
      {.name = "scale multiplies the normalised weights",
       .scores = {0.6f, 0.2f, 0.1f},
       .scale = 2.5f,
       .ids = {0, 1},
       .weights = share({0.6f, 0.2f}, 2.5f)},
      {.name = "scale 0 normalises to a sum of one",
       .scores = {0.6f, 0.2f, 0.1f},
       .scale = 0.0f,
       .ids = {0, 1},
       .weights = share({0.6f, 0.2f})},
      {.name = "a tiny sum is divided by 2^-14",
       .scores = {1e-6f, 2e-6f, 0.0f},
       .ids = {1, 0},
       .weights = {2e-6f / 0x1p-14f, 1e-6f / 0x1p-14f}},
      {.name = "without a cache nothing is dropped or replaced",
       .scores = {0.9f, 0.05f, 0.4f, 0.3f},
       .settings = {.weight_protect = 0.35f, .drop_share = 0.5f, .resident_only = true},
       .ids = {0, 2},
       .weights = share({0.9f, 0.4f})},
      {.name = "drop share removes a low non-resident share and keeps the order",
       .scores = {0.9f, 0.05f, 0.4f, 0.3f},
       .used = 3,
       .residency = {0, 0, 1, 0},
       .cache_aware = true,
       .settings = {.weight_protect = 0.35f, .drop_share = 0.2f},
       .ids = {0, 2},
       .weights = share({0.9f, 0.4f}),
       .dropped = 1},
      {.name = "drop share that would drop every slot drops nothing but counts all",
       .scores = {0.5f, 0.4f, 0.3f},
       .residency = {0, 0, 0},
       .cache_aware = true,
       .settings = {.weight_protect = 0.35f, .drop_share = 10.0f},
       .ids = {0, 1},
       .weights = share({0.5f, 0.4f}),
       .dropped = 2},
      {.name = "resident only swaps unprotected misses for the best free resident expert",
       .scores = {0.9f, 0.6f, 0.5f, 0.3f, 0.25f},
       .used = 3,
       .residency = {0, 0, 0, 1, 1},
       .cache_aware = true,
       .settings = {.weight_protect = 0.35f, .resident_only = true},
       // Expert 0 holds 45% of the weight and is protected; 1 takes 3 (the best free resident
       // expert), 2 takes 4; every slot keeps its weight.
       .ids = {0, 3, 4},
       .weights = share({0.9f, 0.6f, 0.5f}),
       .resident_only = 2},
      {.name = "weight protect 0 leaves no slot protected",
       .scores = {0.9f, 0.3f, 0.6f, 0.5f},
       .residency = {0, 0, 0, 1},
       .cache_aware = true,
       .settings = {.weight_protect = 0.0f, .resident_only = true},
       // Slot 0 (60% of the weight) is replaced; slot 1 finds no free resident expert.
       .ids = {3, 2},
       .weights = share({0.9f, 0.6f}),
       .resident_only = 1},
      {.name = "resident only without a free resident expert keeps the slot",
       .scores = {0.5f, 0.4f, 0.3f},
       .residency = {0, 1, 0},
       .cache_aware = true,
       .settings = {.weight_protect = 0.0f, .resident_only = true},
       .ids = {0, 1},
       .weights = share({0.5f, 0.4f})},
      {.name = "CAR swaps a miss for a resident expert, the slot keeps its weight",
       .scores = {0.9f, 0.3f, 0.29f},
       .residency = {1, 0, 1},
       .cache_aware = true,
       .car_threshold = 0.5f,
       .settings = {.weight_protect = 0.35f},
       .ids = {0, 2},
       .weights = share({0.9f, 0.3f})},
  };
  return cases;
}

class RouteTable : public ::testing::TestWithParam<RouteCase> {};

// A CarState is always built and enabled, but routing only sees it when the case is cache-aware.
// So the same threshold field can either make CAR swap or leave it inert.
TEST_P(RouteTable, SelectsAndWeighs) {
  const RouteCase& c = GetParam();
  car::CarState car;
  car.enabled = true;
  car.threshold = c.car_threshold;
  GlmRouteInput in;
  in.scores = c.scores;
  in.bias = c.bias.empty() ? nullptr : c.bias.data();
  in.experts_used = c.used;
  in.weights_scale = c.scale;
  in.car = c.cache_aware ? &car : nullptr;
  in.settings = c.settings;
  GlmRouting r;
  // Only the experts the case lists are copied into the residency table.
  for (size_t e = 0; e < c.residency.size(); ++e) r.residency[e] = c.residency[e];
  GlmRouteCounters counters;
  ASSERT_TRUE(glm_route_layer(in, r, counters)) << c.name;
  // Only the first r.n ids are meaningful, because a dropped slot shortens the selection.
  EXPECT_THAT(std::vector<int32_t>(r.ids.begin(), r.ids.begin() + r.n), ElementsAreArray(c.ids))
      << c.name;
  ASSERT_EQ(static_cast<size_t>(r.n), c.weights.size()) << c.name;
  for (int32_t i = 0; i < r.n; ++i) {
    // The tolerance scales with the first expected weight, plus a small absolute floor. This lets
    // the 2^-14 case, whose weights are near 0.03, use the same check as the cases whose weights
    // sum to one.
    EXPECT_NEAR(r.weights[i], c.weights[static_cast<size_t>(i)], 1e-6f * c.weights[0] + 1e-7f)
        << c.name << " slot " << i;
  }
  EXPECT_EQ(counters.dropped, c.dropped) << c.name;
  EXPECT_EQ(counters.resident_only, c.resident_only) << c.name;
  // With CAR passed, one layer call counts exactly one token; without it, nothing is counted.
  EXPECT_EQ(car.tokens, c.cache_aware ? 1u : 0u) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Glm, RouteTable, ::testing::ValuesIn(route_cases()));

// Two scores cannot fill three slots. Slot 2 finds no candidate, so the route fails and logs id=-1
// with a NaN score, tagged with the layer and position set here.
TEST(GlmRouting, FewerCandidatesThanSlotsIsAnInvalidRouterSlot) {
  const std::vector<float> scores = {0.4f, 0.2f};
  GlmRouteInput in;
  in.scores = scores;
  in.experts_used = 3;
  in.layer = 4;
  in.position = 7;
  GlmRouting r;
  GlmRouteCounters counters;
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(glm_route_layer(in, r, counters));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "glm: invalid router/top-k at pos 7 layer 4 slot 2 id=-1 score=nan\n");
}

// The same input is routed twice through one CarState, yet only one token is counted.
TEST(GlmRouting, CarTokenIsCountedOncePerStep) {
  const std::vector<float> scores = {0.4f, 0.2f, 0.1f};
  car::CarState car;
  car.enabled = true;
  GlmRouteInput in;
  in.scores = scores;
  in.experts_used = 2;
  in.car = &car;
  GlmRouting r;
  GlmRouteCounters counters;
  ASSERT_TRUE(glm_route_layer(in, r, counters));
  ASSERT_TRUE(glm_route_layer(in, r, counters));
  EXPECT_EQ(car.tokens, 1u);
}

}  // namespace
}  // namespace parvelin::glm52
