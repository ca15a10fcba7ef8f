// 16-bit float conversions and the int8 dot product give the device's bit-exact results.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "device_buffer.h"
#include "gpu/float16_bits.h"
#include "test_kernels.h"

namespace parvelin::gpu::testing {
namespace {

namespace f16 = parvelin::float16;

class Float16Test : public EmulatedDeviceTest {};

// Copies the 32 bits into a float with memcpy, which sidesteps the aliasing rules a pointer cast
// would break; used below to build a float from given bits.
float from_bits(uint32_t bits) {
  float value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

// An input with its expected half and bfloat16 bit patterns; one table feeds the host, the
// type-based and the kernel checks.
struct HalfCase {
  float input;
  uint16_t half;
  uint16_t bf16;
};

const HalfCase kHalfCases[] = {
    {0.0f, 0x0000, 0x0000},
    {-0.0f, 0x8000, 0x8000},
    {1.0f, 0x3c00, 0x3f80},
    {-2.5f, 0xc100, 0xc020},
    {65504.0f, 0x7bff, 0x4780},    // largest half
    {65519.996f, 0x7bff, 0x4780},  // just below the rounding point to infinity
    {65520.0f, 0x7c00, 0x4780},    // ties away to infinity (even)
    {1e10f, 0x7c00, 0x5015},
    {std::numeric_limits<float>::infinity(), 0x7c00, 0x7f80},
    {-std::numeric_limits<float>::infinity(), 0xfc00, 0xff80},
    {0x1p-14f, 0x0400, 0x3880},     // smallest normal half
    {0x1p-24f, 0x0001, 0x3380},     // smallest subnormal half
    {0x1p-25f, 0x0000, 0x3300},     // tie between 0 and 2^-24: to even (0)
    {0x1.8p-25f, 0x0001, 0x3340},   // above the tie
    {0x3p-24f, 0x0003, 0x3440},     // exact subnormal
    {0x1.002p0f, 0x3c00, 0x3f80},   // tie at half precision: to even (down)
    {0x1.006p0f, 0x3c02, 0x3f80},   // tie at half precision: to even (up)
    {1.00390625f, 0x3c04, 0x3f80},  // bf16 tie 1 + 2^-8: to even (down)
    {1.01171875f, 0x3c0c, 0x3f82},  // bf16 tie 1 + 3 * 2^-8: to even (up)
};

// The NaN checks look at properties rather than exact bits: for half, every exponent bit set and a
// nonzero fraction; for bfloat16, isnan after the round trip. Any payload passes.
TEST_F(Float16Test, HostConversionsRoundToNearestEven) {
  for (const HalfCase& c : kHalfCases) {
    EXPECT_EQ(f16::float_to_half_bits(c.input), c.half) << c.input;
    EXPECT_EQ(f16::float_to_bf16_bits(c.input), c.bf16) << c.input;
  }
  const uint16_t nan_half = f16::float_to_half_bits(std::nanf(""));
  EXPECT_EQ(nan_half & 0x7c00, 0x7c00);
  EXPECT_NE(nan_half & 0x03ff, 0);
  EXPECT_TRUE(std::isnan(f16::bf16_bits_to_float(f16::float_to_bf16_bits(from_bits(0x7f800001u)))));
}

// bits is a uint32_t so the loop can end at 0xffff; a uint16_t counter would wrap to 0 and never
// stop. NaN patterns only need to come back as NaN, since their payload may change, while every
// other pattern must map back to itself; ASSERT stops at the first mismatch instead of printing up
// to 65536 of them.
TEST_F(Float16Test, EveryHalfValueSurvivesTheRoundTripThroughFloat) {
  for (uint32_t bits = 0; bits <= 0xffff; ++bits) {
    const auto h = static_cast<uint16_t>(bits);
    const float f = f16::half_bits_to_float(h);
    if ((h & 0x7c00) == 0x7c00 && (h & 0x03ff) != 0) {
      EXPECT_TRUE(std::isnan(f)) << bits;
      continue;
    }
    ASSERT_EQ(f16::float_to_half_bits(f), h) << bits;
  }
  EXPECT_EQ(f16::half_bits_to_float(0x0001), 0x1p-24f);
  EXPECT_EQ(f16::half_bits_to_float(0x7bff), 65504.0f);
  EXPECT_EQ(f16::half_bits_to_float(0xfc00), -std::numeric_limits<float>::infinity());
}

// __float2half and __float2bfloat16 must give the same bits as the helper functions; .data holds
// the raw bfloat16 bits.
TEST_F(Float16Test, HalfTypesConvertLikeTheBitHelpers) {
  for (const HalfCase& c : kHalfCases) {
    EXPECT_EQ(__half_as_ushort(__float2half(c.input)), c.half);
    EXPECT_EQ(__float2bfloat16(c.input).data, c.bf16);
  }
  EXPECT_EQ(__half2float(__ushort_as_half(0x3555)), f16::half_bits_to_float(0x3555));
}

// Inputs are the table plus 600 multiples of 0.37 from -111 to 110.63, all converted by one kernel
// launch; each device encoding must equal the host helper's bit for bit, and each value converted
// back is compared with the host's decoding of the device's own bits.
TEST_F(Float16Test, KernelConversionsMatchTheHostOnes) {
  std::vector<float> in;
  for (const HalfCase& c : kHalfCases) in.push_back(c.input);
  for (int i = -300; i < 300; ++i) in.push_back(static_cast<float>(i) * 0.37f);
  const int n = static_cast<int>(in.size());
  DeviceBuffer<float> d_in(in);
  DeviceBuffer<uint16_t> halves(n), bf16s(n);
  DeviceBuffer<float> half_back(n), bf16_back(n);
  launch_float16_round_trip(d_in.get(), halves.get(), half_back.get(), bf16s.get(), bf16_back.get(),
                            n, nullptr);
  ASSERT_EQ(hipGetLastError(), hipSuccess);
  const auto h = halves.read();
  const auto hb = half_back.read();
  const auto b = bf16s.read();
  const auto bb = bf16_back.read();
  for (int i = 0; i < n; ++i) {
    EXPECT_EQ(h[i], f16::float_to_half_bits(in[i])) << in[i];
    EXPECT_EQ(hb[i], f16::half_bits_to_float(h[i])) << in[i];
    EXPECT_EQ(b[i], f16::float_to_bf16_bits(in[i])) << in[i];
    EXPECT_EQ(bb[i], f16::bf16_bits_to_float(b[i])) << in[i];
  }
}

// Keeps only the low 8 bits of each argument and puts a in the lowest byte, so -128 and 128 pack
// to the same byte.
int pack(int a, int b, int c, int d) {
  return static_cast<int>((static_cast<uint32_t>(static_cast<uint8_t>(a))) |
                          (static_cast<uint32_t>(static_cast<uint8_t>(b)) << 8) |
                          (static_cast<uint32_t>(static_cast<uint8_t>(c)) << 16) |
                          (static_cast<uint32_t>(static_cast<uint8_t>(d)) << 24));
}

// Each expected value is acc plus four byte products: 1 + 2 + 3 + 4 = 10; 4 * (-128 * -128) + 1 =
// 65537; 16129 - 127 + 0 - 25 - 100; and -21 - 27 - 33 - 39 = -120 added to 2147483647.
TEST_F(Float16Test, Dot4OfSignedBytesAccumulates) {
  const std::vector<int> a = {pack(1, 2, 3, 4), pack(-128, -128, -128, -128), pack(127, -1, 0, 5),
                              pack(-7, 9, -11, 13), pack(127, 127, 127, 127)};
  const std::vector<int> b = {pack(1, 1, 1, 1), pack(-128, -128, -128, -128), pack(127, 127, 9, -5),
                              pack(3, -3, 3, -3), pack(127, 127, 127, 127)};
  const std::vector<int> acc = {0, 1, -100, 2147483647, 2147483647};
  // The last value is added in unsigned arithmetic, where wrapping is defined, and only then cast
  // back to int, so the test never overflows a signed int itself.
  const std::vector<int> expected = {10, 65537, 16129 - 127 - 25 - 100,
                                     2147483647 + (-21 - 27 - 33 - 39),
                                     // wraps around past the largest int, as the instruction does
                                     static_cast<int>(2147483647u + 4u * 16129u)};
  DeviceBuffer<int> d_a(a), d_b(b), d_acc(acc), out(a.size());
  launch_dot4(d_a.get(), d_b.get(), d_acc.get(), out.get(), static_cast<int>(a.size()), nullptr);
  ASSERT_EQ(hipGetLastError(), hipSuccess);
  EXPECT_EQ(out.read(), expected);
}

}  // namespace
}  // namespace parvelin::gpu::testing
