#include "runtime/expert_runtime_c.h"

#include <gtest/gtest.h>

#include "runtime/runtime_fixture.h"

extern "C" int expert_runtime_c_null_checks(void* runtime);

namespace parvelin::runtime {
namespace {

using testing::args;
using testing::kStride;
using testing::RuntimeFixture;

class ExpertRuntimeC : public RuntimeFixture {};

TEST_F(ExpertRuntimeC, CallersInCSeeCodesAndPerCallLastErrors) {
  auto runtime = open();
  ASSERT_TRUE(runtime);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(expert_runtime_c_null_checks(runtime.get()), 0);
  ::testing::internal::GetCapturedStderr();
}

TEST_F(ExpertRuntimeC, BudgetTooSmallReturnsCacheCode) {
  auto runtime = open();
  CacheInitArgs a = args(-1, 2 * kStride);
  CacheInitResult result;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(expert_runtime_cache_init(runtime.get(), &a, &result), 3);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("status=insufficient"), std::string::npos);
  EXPECT_STREQ(expert_runtime_last_error(),
               "safe cache budget cannot provide one slot for each of 3 MoE layers");
}

TEST_F(ExpertRuntimeC, LastErrorIsPerThread) {
  CacheInitArgs a = args(-1);
  ASSERT_EQ(expert_runtime_cache_init(nullptr, &a, nullptr), 1);
  const char* other = "unset";
  std::thread([&] { other = expert_runtime_last_error(); }).join();
  EXPECT_EQ(other, nullptr);
  EXPECT_STREQ(expert_runtime_last_error(), "null cache-init argument");
}

TEST_F(ExpertRuntimeC, RowInfoCopiesTheRowWithDefaultedStride) {
  auto runtime = open();
  StoreRowInfo info;
  ASSERT_EQ(expert_runtime_layer_info(runtime.get(), 0, &info), 0);
  EXPECT_EQ(info.logical_layer, 2u);
  EXPECT_EQ(info.n_experts, 8u);
  EXPECT_EQ(info.expert_stride, kStride);
  EXPECT_EQ(info.gate_type, static_cast<uint32_t>(GgmlType::Q2_K));
}

}  // namespace
}  // namespace parvelin::runtime
