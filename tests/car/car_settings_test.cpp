#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "car/car_state.h"
#include "settings/current_settings.h"

namespace parvelin::car {
namespace {

CarState read_with(const std::vector<std::pair<std::string, std::string>>& values,
                   std::string* log = nullptr) {
  settings::SettingsOverlay overlay;
  for (const auto& [name, value] : values) overlay.insert(name, value);
  settings::ScopedSettings scope(&overlay);
  ::testing::internal::CaptureStderr();
  CarState state = read_car_settings();
  const std::string err = ::testing::internal::GetCapturedStderr();
  if (log != nullptr) *log = err;
  return state;
}

TEST(CarSettings, DefaultsLeaveRoutingOff) {
  std::string log;
  const CarState state = read_with({}, &log);
  EXPECT_FALSE(state.enabled);
  EXPECT_EQ(state.threshold, 1.0f);
  EXPECT_EQ(state.metric, CarMetric::ScoreRatio);
  EXPECT_FALSE(state.dampen);
  EXPECT_EQ(state.warmup, 0);
  EXPECT_EQ(state.refresh_period, 0);
  EXPECT_EQ(state.refresh_window, 0);
  EXPECT_EQ(log, "");
}

struct ThresholdCase {
  const char* text;
  float threshold;
  bool enabled;
  bool warns;
};

class CarThreshold : public ::testing::TestWithParam<ThresholdCase> {};

TEST_P(CarThreshold, ReadsLikeAtofAndWarnsOnJunk) {
  std::string log;
  const CarState state = read_with({{"DORV_CAR_THRESHOLD", GetParam().text}}, &log);
  EXPECT_FLOAT_EQ(state.threshold, GetParam().threshold);
  EXPECT_EQ(state.enabled, GetParam().enabled);
  EXPECT_EQ(log.find("DORV_CAR_THRESHOLD") != std::string::npos, GetParam().warns) << log;
}

INSTANTIATE_TEST_SUITE_P(Values, CarThreshold,
                         ::testing::Values(ThresholdCase{"0.9", 0.9f, true, false},
                                           ThresholdCase{"1.0", 1.0f, false, false},
                                           ThresholdCase{"abc", 0.0f, true, true},
                                           ThresholdCase{"0.5xyz", 0.5f, true, true},
                                           ThresholdCase{" 0.75 ", 0.75f, true, false}));

TEST(CarSettings, MetricNamesDampenWarmupAndRefresh) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> values;
    CarMetric metric;
    bool dampen;
    int32_t warmup, period, window;
    bool warns;
  };
  const std::vector<Case> cases = {
      {{{"DORV_CAR_METRIC", "rc"}}, CarMetric::RetainedContribution, false, 0, 0, 0, false},
      {{{"DORV_CAR_METRIC", "contribution"}},
       CarMetric::RetainedContribution,
       false,
       0,
       0,
       0,
       false},
      {{{"DORV_CAR_METRIC", "delta"}}, CarMetric::Additive, false, 0, 0, 0, false},
      {{{"DORV_CAR_METRIC", " add"}}, CarMetric::ScoreRatio, false, 0, 0, 0, false},
      {{{"DORV_CAR_DAMPEN", "1"}}, CarMetric::ScoreRatio, true, 0, 0, 0, false},
      {{{"DORV_CAR_DAMPEN", "0"}}, CarMetric::ScoreRatio, false, 0, 0, 0, false},
      {{{"DORV_CAR_DAMPEN", "yes"}}, CarMetric::ScoreRatio, false, 0, 0, 0, true},
      {{{"DORV_CAR_WARMUP", "3"}}, CarMetric::ScoreRatio, false, 3, 0, 0, false},
      {{{"DORV_CAR_REFRESH", "8:2"}}, CarMetric::ScoreRatio, false, 0, 8, 2, false},
      {{{"DORV_CAR_REFRESH", "8"}}, CarMetric::ScoreRatio, false, 0, 8, 16, false},
      {{{"DORV_CAR_REFRESH", "x:2"}}, CarMetric::ScoreRatio, false, 0, 0, 2, true},
  };
  for (const Case& c : cases) {
    std::string log;
    const CarState state = read_with(c.values, &log);
    const std::string label = c.values[0].first + "=" + c.values[0].second;
    EXPECT_EQ(state.metric, c.metric) << label;
    EXPECT_EQ(state.dampen, c.dampen) << label;
    EXPECT_EQ(state.warmup, c.warmup) << label;
    EXPECT_EQ(state.refresh_period, c.period) << label;
    EXPECT_EQ(state.refresh_window, c.window) << label;
    EXPECT_EQ(!log.empty(), c.warns) << label << ": " << log;
  }
}

TEST(CarSettings, IntSettingReportsWhetherItIsSet) {
  settings::SettingsOverlay overlay;
  overlay.insert("DORV_CAR_IN_PROMPT", "2x");
  settings::ScopedSettings scope(&overlay);
  EXPECT_EQ(overlay_int_setting("DORV_CAR_IN_PROMPT"), std::make_pair(true, 2));
  EXPECT_EQ(overlay_int_setting("DORV_CAR_WARMUP"), std::make_pair(false, 0));
}

}  // namespace
}  // namespace parvelin::car
