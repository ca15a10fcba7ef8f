#include "ppl/run_config.h"

#include <gtest/gtest.h>

#include <cmath>

#include "common/text.h"

namespace parvelin::ppl {
namespace {

TEST(ConfigMatrix, DefaultMatrixHasFourRowsWithWarmupZeroAndBackfillOff) {
  auto rows = build_config_matrix({});
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 4u);
  const char* names[] = {"exact", "car-0.50", "car-0.35", "car-0.20"};
  float thresholds[] = {1.0f, 0.5f, 0.35f, 0.2f};
  for (size_t i = 0; i < 4; ++i) {
    const auto& row = (*rows)[i];
    EXPECT_EQ(row.name, names[i]);
    EXPECT_EQ(row.car_threshold, thresholds[i]);
    EXPECT_EQ(row.car_warmup, 0u);
    EXPECT_EQ(row.backfill, false);
    EXPECT_FALSE(row.car_dampen);
    EXPECT_TRUE(row.env.empty());
  }
}

TEST(ConfigMatrix, GivenSpecsReplaceTheDefaultInOrderAndFirstErrorWins) {
  auto rows = build_config_matrix({"b:car=0.5", "a:"});
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].name, "b");
  EXPECT_EQ((*rows)[1].name, "a");
  EXPECT_FALSE((*rows)[1].car_warmup);
  auto bad = build_config_matrix({"a:", "b:car=x", "c"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid float literal");
}

TEST(ConfigSpec, AcceptedSpecsFillTheRecord) {
  auto spec = parse_config_spec(" x : car = 0.30 ,, warmup=+5,");
  ASSERT_TRUE(spec);
  EXPECT_EQ(spec->name, "x");
  EXPECT_EQ(spec->car_threshold, 0.3f);
  EXPECT_EQ(spec->car_warmup, 5u);
  EXPECT_FALSE(spec->backfill);

  auto bare = parse_config_spec("n:");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->car_threshold, 1.0f);
  EXPECT_FALSE(bare->car_warmup || bare->car_dampen || bare->backfill);

  auto later = parse_config_spec(
      "a,b:car=0.5,car_threshold=0.2,env.X=1,env.X=2,env.B=1,env.A=a=b:c,backfill=off,"
      "dampen=7,env.dorv_freq_profile=p,env.E=");
  ASSERT_TRUE(later);
  EXPECT_EQ(later->name, "a,b");
  EXPECT_EQ(later->car_threshold, 0.2f);
  EXPECT_EQ(later->backfill, false);
  EXPECT_EQ(later->car_dampen, 7u);
  std::map<std::string, std::string> env{
      {"A", "a=b:c"}, {"B", "1"}, {"E", ""}, {"X", "2"}, {"dorv_freq_profile", "p"}};
  EXPECT_EQ(later->env, env);
  EXPECT_EQ(later->env.begin()->first, "A");

  auto nan = parse_config_spec("n:car=nan");
  ASSERT_TRUE(nan);
  EXPECT_TRUE(std::isnan(nan->car_threshold));
  auto huge = parse_config_spec("n:car=1e60");
  ASSERT_TRUE(huge);
  EXPECT_TRUE(std::isinf(huge->car_threshold));
}

TEST(ConfigSpec, RejectedSpecsGiveTheirFixedText) {
  struct Case {
    const char* spec;
    const char* message;
  } cases[] = {
      {"nocolon", "config must be name:key=value,..."},
      {"   :car=1", "config name must not be empty"},
      {"n: car ", "config item  car  must be key=value"},
      {"n:backfill=TRUE", "expected boolean, got TRUE"},
      {"n:warmup=-1", "invalid digit found in string"},
      {"n:warmup=+", "invalid digit found in string"},
      {"n:warmup=1 2", "invalid digit found in string"},
      {"n:warmup=4294967296", "number too large to fit in target type"},
      {"n:dampen=", "cannot parse integer from empty string"},
      {"n:car=x", "invalid float literal"},
      {"n:car=.", "invalid float literal"},
      {"n:car=0x10", "invalid float literal"},
      {"n:car=", "cannot parse float from empty string"},
      {"n:env.DORV_FREQ_PROFILE=p", "frequency profiles must use --freq-profile"},
      {"n:env.=1", "env key must not be empty"},
      {"n:CAR=1", "unknown config key CAR"},
      {"n:=1", "unknown config key "},
  };
  for (const auto& c : cases) {
    auto spec = parse_config_spec(c.spec);
    ASSERT_FALSE(spec) << c.spec;
    EXPECT_EQ(spec.error().message(), c.message) << c.spec;
  }
}

TEST(ConfigSpec, NumberReadersAcceptTheirFullRange) {
  EXPECT_EQ(parse_u32_text("4294967295").value(), 4294967295u);
  EXPECT_EQ(parse_u32_text("+0").value(), 0u);
  EXPECT_EQ(parse_f32_text("-1.5e-1").value(), -0.15f);
  EXPECT_EQ(parse_f32_text("5.").value(), 5.0f);
  EXPECT_EQ(parse_f32_text("-Infinity").value(), -INFINITY);
  EXPECT_EQ(trim("\xc2\xa0 a b\xe3\x80\x80\t"), "a b");
}

}  // namespace
}  // namespace parvelin::ppl
