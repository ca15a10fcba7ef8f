// CPU helpers for GPU host code: whole-block dequantisation, half-to-float and top-k.
#include "runtime/native_cpu.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "storage/decode.h"

// Defined in native_cpu_c_check.c, which is compiled as C.
extern "C" int native_cpu_c_check(void);

namespace parvelin {
namespace {

// Fills n bytes with a varied, repeatable pattern so decoded blocks hold many different values.
// The cast wraps mod 256: i = 7 gives 270, which is stored as 14.
std::vector<uint8_t> pattern_bytes(size_t n) {
  std::vector<uint8_t> b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 37 + 11);
  return b;
}

// Q4_K packs 256 values into 144 bytes here, so 511 outputs are one whole block plus a 255-value
// tail. The tail must keep its fill, and a call for 255 values decodes no block at all.
TEST(NativeDequantizeTest, DecodesWholeBlocksOnlyAndLeavesTheTailUntouched) {
  std::vector<uint8_t> src = pattern_bytes(2 * 144);
  src[1] = src[3] = 0x30;  // finite d and dmin in block 0
  std::vector<float> dst(511, 123.0f);
  native_dequantize_q4_k(src.data(), dst.data(), 511);
  // Only block 0 is compared, against the storage decoder, so the two decode paths must agree bit
  // for bit.
  auto expected = decode_to_f32_vec(GgmlType::Q4_K, std::span(src.data(), 144), 256);
  ASSERT_TRUE(expected);
  for (int i = 0; i < 256; ++i) EXPECT_EQ(dst[i], (*expected)[i]) << i;
  for (int i = 256; i < 511; ++i) ASSERT_EQ(dst[i], 123.0f) << i;

  std::vector<float> untouched(255, 5.0f);
  native_dequantize_q4_k(src.data(), untouched.data(), 255);
  for (float v : untouched) ASSERT_EQ(v, 5.0f);
}

// Each call breaks one argument: null source, null destination, negative count, a count of 2^61
// values, or 31 values, which is short of a whole block. None may write, so the 9.0 fill must
// survive every format.
TEST(NativeDequantizeTest, UnusableArgumentsWriteNothing) {
  using Fn = void (*)(const uint8_t*, float*, int64_t);
  const Fn fns[] = {native_dequantize_q4_k, native_dequantize_q5_0, native_dequantize_q5_k,
                    native_dequantize_q6_k, native_dequantize_q8_0};
  std::vector<uint8_t> src(1024, 0);
  std::vector<float> dst(256, 9.0f);
  for (Fn fn : fns) {
    fn(nullptr, dst.data(), 256);
    fn(src.data(), nullptr, 256);
    fn(src.data(), dst.data(), -32);
    fn(src.data(), dst.data(), int64_t{1} << 61);
    fn(src.data(), dst.data(), 31);
  }
  for (float v : dst) ASSERT_EQ(v, 9.0f);
  // A count that is not a whole number of blocks is rounded down, not refused: 33 covers indices 0
  // to 31 only.
  native_dequantize_q8_0(src.data(), dst.data(), 33);  // one block of zeros, value 32 untouched
  EXPECT_EQ(dst[31], 0.0f);
  EXPECT_EQ(dst[32], 9.0f);
}

// Each result is compared exactly, covering infinity, a power of two, a signed zero and NaN.
TEST(NativeHalfToFloatTest, ConvertsExactly) {
  EXPECT_EQ(native_half_to_float(0x3C00), 1.0f);
  EXPECT_EQ(native_half_to_float(0xFC00), -std::numeric_limits<float>::infinity());
  EXPECT_EQ(native_half_to_float(0x0400), std::ldexp(1.0f, -14));
  // signbit is needed because a plain equality check would also accept positive zero.
  EXPECT_TRUE(std::signbit(native_half_to_float(0x8000)));
  EXPECT_TRUE(std::isnan(native_half_to_float(0x7E00)));
}

// One top-k expectation: the scores given, the k requested, and the exact id and value every
// output slot must hold.
struct TopKCase {
  const char* what;
  std::vector<float> scores;
  int32_t k;
  std::vector<int32_t> ids;
  std::vector<float> values;
};

// Ties keep index order, and NaN or any score at or below the -1e30 marker is never chosen. Slots
// left over get id -1 and value -1e30. In the last tie case, scores {1,2,1,1} with k 3 give id 1
// (2.0), then ids 0 and 2, and id 3 loses the tie.
TEST(NativeTopKTest, KeepsTheBestScoresInOrderWithEarlierTiesFirst) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const TopKCase cases[] = {
      {"k 2", {0.5f, 0.9f, 0.9f, 0.1f}, 2, {1, 2}, {0.9f, 0.9f}},
      {"k 3", {0.5f, 0.9f, 0.9f, 0.1f}, 3, {1, 2, 0}, {0.9f, 0.9f, 0.5f}},
      {"fewer scores than k", {0.2f, 0.7f}, 4, {1, 0, -1, -1}, {0.7f, 0.2f, -1e30f, -1e30f}},
      {"nan never chosen", {nan, 0.1f, nan}, 2, {1, -1}, {0.1f, -1e30f}},
      {"empty marker never kept", {-1e30f, -2e30f, -1.0f}, 2, {2, -1}, {-1.0f, -1e30f}},
      {"later tie falls behind", {1.0f, 2.0f, 1.0f, 1.0f}, 3, {1, 0, 2}, {2.0f, 1.0f, 1.0f}},
      {"no scores", {}, 2, {-1, -1}, {-1e30f, -1e30f}},
  };
  for (const auto& c : cases) {
    // Prefilling with 99 shows that every one of the k slots is overwritten, not only the chosen
    // ones.
    std::vector<int32_t> ids(c.k, 99);
    std::vector<float> values(c.k, 99.0f);
    // An empty list is passed as a null pointer with count 0, and every slot must still be filled
    // with the empty marker.
    native_cpu_top_k(c.scores.empty() ? nullptr : c.scores.data(),
                     static_cast<int64_t>(c.scores.size()), c.k, ids.data(), values.data());
    EXPECT_EQ(ids, c.ids) << c.what;
    EXPECT_EQ(values, c.values) << c.what;
  }
}

// A k of zero or below, or a null output, must leave both arrays as they were. A negative score
// count is handled differently and resets them.
TEST(NativeTopKTest, UnusableOutputsOrKAreNotTouched) {
  const float scores[2] = {1.0f, 2.0f};
  int32_t ids[2] = {7, 7};
  float values[2] = {7.0f, 7.0f};
  native_cpu_top_k(scores, 2, 0, ids, values);
  native_cpu_top_k(scores, 2, -1, ids, values);
  native_cpu_top_k(scores, 2, 2, nullptr, values);
  native_cpu_top_k(scores, 2, 2, ids, nullptr);
  EXPECT_EQ(ids[0], 7);
  EXPECT_EQ(values[1], 7.0f);
  native_cpu_top_k(scores, -5, 2, ids, values);  // outputs reset, nothing chosen
  EXPECT_EQ(ids[0], -1);
  EXPECT_EQ(values[0], -1e30f);
}

// Runs the checks compiled as C, so the header must build and link from C.
TEST(NativeCpuCTest, HeaderCompilesAsCAndTheHelpersWorkFromC) {
  EXPECT_EQ(native_cpu_c_check(), 0);
}

}  // namespace
}  // namespace parvelin
