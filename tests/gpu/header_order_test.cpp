// GPU code may include the GPU header before any standard header: its keywords and macros must
// not collide with names the standard library uses.
// clang-format off
#include "gpu/hip.h"
#include "gpu/device_math.h"
#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>
#include <gtest/gtest.h>
// clang-format on

namespace {

TEST(GpuHeader, StandardHeadersStillCompileAfterIt) {
  std::vector<float> values = {3.0f, 1.0f, 2.0f};
  std::sort(values.begin(), values.end());
  EXPECT_EQ(values.front(), 1.0f);
}

}  // namespace
