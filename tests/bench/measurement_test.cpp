#include "bench/measurement.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace parvelin::bench {
namespace {

TEST(SummarizeValues, StatisticsOfSmallSets) {
  struct Case {
    std::vector<double> values;
    SampleStats expected;
  } cases[] = {
      {{4.0}, {4.0, 4.0, 4.0, 4.0, 0.0}},
      {{2.0, 1.0}, {1.5, 1.5, 1.0, 2.0, 0.5}},
      {{6.0, 1.0, 2.0}, {3.0, 2.0, 1.0, 6.0, std::sqrt(14.0 / 3.0)}},
  };
  for (const auto& c : cases) {
    auto s = summarize_values(c.values);
    ASSERT_TRUE(s);
    EXPECT_DOUBLE_EQ(s->mean, c.expected.mean);
    EXPECT_DOUBLE_EQ(s->median, c.expected.median);
    EXPECT_DOUBLE_EQ(s->min, c.expected.min);
    EXPECT_DOUBLE_EQ(s->max, c.expected.max);
    EXPECT_DOUBLE_EQ(s->stddev, c.expected.stddev);
  }
  auto zeros = summarize_values({0.0, -0.0});
  EXPECT_TRUE(std::signbit(zeros->min));
  EXPECT_FALSE(std::signbit(zeros->max));
}

TEST(SummarizeValues, RefusesEmptyAndNonFinite) {
  EXPECT_EQ(summarize_values({}).error().message(), "cannot summarize an empty sample set");
  EXPECT_EQ(summarize_values({1.0, std::numeric_limits<double>::quiet_NaN()}).error().message(),
            "cannot summarize non-finite benchmark values");
  EXPECT_EQ(summarize_values({std::numeric_limits<double>::infinity()}).error().message(),
            "cannot summarize non-finite benchmark values");
}

TEST(SummarizePhase, CacheTotalsSaturateAndGiveHitRate) {
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  PhaseMeasurement a{1, 1.0, 1.0, {3, 0, max, 1}};
  PhaseMeasurement b{1, 1.0, 1.0, {0, 1, 5, 2}};
  auto s = summarize_phase({a, b});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->total_cache.car_substitutions, max);
  EXPECT_EQ(s->total_cache.car_nvme_avoided, 3u);
  EXPECT_DOUBLE_EQ(s->aggregate_hit_rate_percent, 75.0);
  PhaseMeasurement idle{1, 0.0, 0.0, {}};
  EXPECT_DOUBLE_EQ(summarize_phase({idle})->aggregate_hit_rate_percent, 0.0);
}

TEST(CacheDelta, CounterThatWentDownGivesZero) {
  CacheStats d = cache_delta({10, 5, 0, 7}, {12, 3, 4, 7});
  EXPECT_EQ(d.hits, 2u);
  EXPECT_EQ(d.misses, 0u);
  EXPECT_EQ(d.car_substitutions, 4u);
  EXPECT_EQ(d.car_nvme_avoided, 0u);
  EXPECT_EQ(tokens_per_second(10, 0.0), 0.0);
  EXPECT_EQ(tokens_per_second(10, 2.0), 5.0);
}

TEST(SummarizeCase, GenerationOnlyFromSamplesThatHaveIt) {
  EXPECT_EQ(summarize_case({}).error().message(), "cannot summarize zero benchmark samples");
  SampleRecord prefill_only;
  prefill_only.prefill = {8, 2.0, 4.0, {}};
  auto s = summarize_case({prefill_only, prefill_only});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->sample_count, 2u);
  EXPECT_FALSE(s->generation);
  SampleRecord with_generation = prefill_only;
  with_generation.generation = PhaseMeasurement{4, 1.0, 4.0, {}};
  s = summarize_case({prefill_only, with_generation});
  ASSERT_TRUE(s->generation);
  EXPECT_DOUBLE_EQ(s->generation->tokens_per_second.median, 4.0);
}

}  // namespace
}  // namespace parvelin::bench
