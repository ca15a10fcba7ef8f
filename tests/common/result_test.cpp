#include "common/error.h"

#include <gtest/gtest.h>
#include <memory>

namespace parvelin {
namespace {

Expected<std::unique_ptr<int>> make(bool ok) {
  if (!ok) return fail("no value");
  return std::make_unique<int>(7);
}

TEST(Result, CarriesMoveOnlyValuesAndErrors) {
  auto good = make(true);
  ASSERT_TRUE(good);
  EXPECT_EQ(**good, 7);
  std::unique_ptr<int> taken = std::move(good).value();
  EXPECT_EQ(*taken, 7);

  auto bad = make(false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "no value");
}

TEST(Result, ErrorKeepsItsCause) {
  Error e("outer", Error("inner"));
  ASSERT_NE(e.cause(), nullptr);
  EXPECT_EQ(e.cause()->message(), "inner");
  Result<void, Error> ok;
  EXPECT_TRUE(ok);
  Result<void, Error> failed = fail("x");
  EXPECT_EQ(failed.error().message(), "x");
}

}  // namespace
}  // namespace parvelin
