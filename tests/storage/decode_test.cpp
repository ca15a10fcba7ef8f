// Tensor decoding to f32: fixed vectors of the 4-bit formats and F16/BF16, the refusal texts
// in their order, and bit-exact agreement with an independent numpy reference.
#include "storage/decode.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>

#include "storage/fp4_layout.h"
#include "support/temp_dir.h"

namespace parvelin {
namespace {

uint32_t bits(float f) {
  uint32_t b;
  std::memcpy(&b, &f, 4);
  return b;
}

std::vector<float> decode(GgmlType type, const std::vector<uint8_t>& in, uint64_t n) {
  auto out = decode_to_f32_vec(type, in, n);
  EXPECT_TRUE(out) << out.error().message();
  return out ? *out : std::vector<float>{};
}

TEST(DecodeTest, RocmFp4BlocksDecodeSignMagnitudeCodesWithTheirScales) {
  std::vector<uint8_t> block(18, 0);
  block[0] = 0x9F, block[16] = 0x40, block[17] = 0x38;
  std::vector<float> v = decode(GgmlType::ROCmFP4, block, 32);
  EXPECT_EQ(v[0], -10.0f);
  EXPECT_EQ(v[16], -0.5f);
  EXPECT_EQ(bits(v[1]), 0u);  // code 0 is +0

  block.resize(17);
  v = decode(GgmlType::ROCmFP4_FAST, block, 32);
  EXPECT_EQ(v[0], -10.0f);
  EXPECT_EQ(v[16], -1.0f);

  // Every code with scale 1.0: magnitudes 0,1,2,3,4,6,8,10, code 8 is negative zero.
  for (uint8_t i = 0; i < 16; ++i) block[i] = static_cast<uint8_t>(i | i << 4);
  v = decode(GgmlType::ROCmFP4_FAST, block, 32);
  const float expected[16] = {0, 1, 2, 3, 4, 6, 8, 10, -0.0f, -1, -2, -3, -4, -6, -8, -10};
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(bits(v[i]), bits(expected[i])) << i;
    EXPECT_EQ(bits(v[i + 16]), bits(expected[i])) << i;
  }
}

TEST(DecodeTest, RocmFp4ScaleBytesCoverZeroSubnormalAndLargest) {
  struct {
    uint8_t s;
    float scale;
  } cases[] = {{0x7F, 0.0f},        {0x80, 0.0f},        {0xFF, 0.0f},
               {0x01, 1.0f / 1024}, {0x07, 7.0f / 1024}, {0x08, 1.0f / 128},
               {0x40, 1.0f},        {0x41, 1.125f},      {0x7E, 224.0f}};
  for (const auto& c : cases) {
    EXPECT_EQ(fp4::rocmfp4_scale(c.s), c.scale) << int(c.s);
    std::vector<uint8_t> block(18, 0x99);  // code 9 (-1) everywhere
    block[16] = c.s;
    block[17] = c.s;
    std::vector<float> v = decode(GgmlType::ROCmFP4, block, 32);
    EXPECT_EQ(bits(v[5]), bits(-c.scale)) << int(c.s);  // scale 0 gives negative zero
  }
}

TEST(DecodeTest, MxFp4HelpersFollowE8M0AndE2M1) {
  uint8_t block[17] = {127};  // scale 2^0
  for (uint8_t i = 0; i < 16; ++i) block[1 + i] = static_cast<uint8_t>(i | (15 - i) << 4);
  const float e2m1[16] = {0, 0.5, 1, 1.5, 2, 3, 4, 6, -0.0f, -0.5, -1, -1.5, -2, -3, -4, -6};
  for (uint32_t i = 0; i < 16; ++i) {
    EXPECT_EQ(bits(fp4::mxfp4_value(block, i)), bits(e2m1[i])) << i;
    EXPECT_EQ(bits(fp4::mxfp4_value(block, i + 16)), bits(e2m1[15 - i])) << i;
  }
  EXPECT_EQ(fp4::e8m0_scale(130), 8.0f);
  EXPECT_EQ(fp4::e8m0_scale(0), std::ldexp(1.0f, -127));
  EXPECT_TRUE(std::isnan(fp4::e8m0_scale(255)));
}

TEST(DecodeTest, Tile16PlacesSixteenRowsOfOneBlockColumnTogether) {
  // 32 rows of 3 blocks of 17 bytes: tiles run row group by row group, then block column.
  EXPECT_EQ(fp4::tile16_block_offset(0, 0, 3, 17), 0u);
  EXPECT_EQ(fp4::tile16_block_offset(1, 0, 3, 17), 17u);
  EXPECT_EQ(fp4::tile16_block_offset(15, 0, 3, 17), 15u * 17);
  EXPECT_EQ(fp4::tile16_block_offset(0, 1, 3, 17), 16u * 17);
  EXPECT_EQ(fp4::tile16_block_offset(16, 0, 3, 17), 3u * 16 * 17);
  EXPECT_EQ(fp4::tile16_block_offset(31, 2, 3, 17), 6u * 16 * 17 - 17);
}

TEST(DecodeTest, HalfAndBfloatVectors) {
  struct {
    GgmlType type;
    uint16_t pattern;
    float value;
  } cases[] = {
      {GgmlType::F16, 0x7C00, INFINITY},
      {GgmlType::F16, 0xFC00, -INFINITY},
      {GgmlType::F16, 0x0001, std::ldexp(1.0f, -24)},
      {GgmlType::F16, 0x8000, -0.0f},
      {GgmlType::F16, 0x3C00, 1.0f},
      {GgmlType::F16, 0x0400, std::ldexp(1.0f, -14)},
      {GgmlType::F16, 0x03FF, std::ldexp(1023.0f, -24)},
      {GgmlType::F16, 0x7BFF, 65504.0f},
      {GgmlType::BF16, 0x3F80, 1.0f},
      {GgmlType::BF16, 0xC000, -2.0f},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> in = {static_cast<uint8_t>(c.pattern),
                               static_cast<uint8_t>(c.pattern >> 8)};
    std::vector<float> v = decode(c.type, in, 1);
    EXPECT_EQ(bits(v[0]), bits(c.value)) << std::hex << c.pattern;
  }
  std::vector<float> nan = decode(GgmlType::F16, {0x01, 0xFE}, 1);
  EXPECT_TRUE(std::isnan(nan[0]) && std::signbit(nan[0]));
}

TEST(DecodeTest, RefusalsComeInOrderAndLeaveTheOutputUntouched) {
  struct Case {
    const char* what;
    GgmlType type;
    size_t input_bytes;
    uint64_t n;
    size_t out_len;
    std::string message;
  };
  const Case cases[] = {
      {"not decodable first", GgmlType::IQ4_XS, 1, 3, 0,
       "gguf: f32 decoding is not implemented for IQ4_XS"},
      {"mxfp4 is not decoded", GgmlType::MXFP4, 17, 32, 32,
       "gguf: f32 decoding is not implemented for MXFP4"},
      {"short output", GgmlType::Q8_0, 34, 32, 31,
       "gguf: decoded output length 31 does not match element count 32"},
      {"partial block", GgmlType::Q4_K, 144, 300, 300,
       "gguf: element count 300 is not a complete Q4_K block or byte length overflows"},
      {"short input", GgmlType::Q4_K, 143, 256, 256,
       "gguf: Q4_K input is 143 bytes, expected 144 for 256 elements"},
      {"long input", GgmlType::F16, 6, 2, 2,
       "gguf: F16 input is 6 bytes, expected 4 for 2 elements"},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> in(c.input_bytes, 0x11);
    std::vector<float> out(c.out_len, 42.0f);
    auto r = decode_to_f32(c.type, in, c.n, out);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().message(), c.message) << c.what;
    for (float f : out) EXPECT_EQ(f, 42.0f) << c.what;
  }
  // A huge count is refused by the input check before anything is reserved.
  EXPECT_EQ(
      decode_to_f32_vec(GgmlType::F32, std::vector<uint8_t>(8), 1ull << 60).error().message(),
      "gguf: F32 input is 8 bytes, expected 4611686018427387904 for 1152921504606846976 elements");
  EXPECT_EQ(decode_to_f32_vec(GgmlType::Q8_0, {}, 0)->size(), 0u);
}

std::vector<uint8_t> read_file(const std::filesystem::path& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

bool run_reference(const std::string& script, const std::filesystem::path& out_dir) {
  const std::string cmd = "/usr/bin/python3 '" + std::string(PARVELIN_SOURCE_DIR) +
                          "/tests/storage/reference/" + script + "' '" + out_dir.string() + "'";
  return std::system(cmd.c_str()) == 0;
}

// Reference values come from tests/storage/reference/ggml_dequant_reference.py: an independent
// numpy implementation of the published GGML block formats, run here on seeded random blocks.
TEST(DecodeTest, GgmlBlockFormatsMatchTheIndependentReferenceBitForBit) {
  testing::TempDir dir;
  ASSERT_TRUE(run_reference("ggml_dequant_reference.py", dir.path()));
  const std::pair<const char*, GgmlType> types[] = {
      {"q5_0", GgmlType::Q5_0}, {"q8_0", GgmlType::Q8_0}, {"q2_K", GgmlType::Q2_K},
      {"q4_K", GgmlType::Q4_K}, {"q5_K", GgmlType::Q5_K}, {"q6_K", GgmlType::Q6_K}};
  for (const auto& [name, type] : types) {
    const std::vector<uint8_t> in = read_file(dir.path() / (std::string(name) + ".in"));
    const std::vector<uint8_t> expected = read_file(dir.path() / (std::string(name) + ".out"));
    ASSERT_FALSE(in.empty()) << name;
    const uint64_t n = in.size() / ggml_block_bytes(type) * ggml_block_elements(type);
    ASSERT_EQ(expected.size(), n * 4) << name;
    std::vector<float> got = decode(type, in, n);
    int mismatches = 0;
    for (uint64_t i = 0; i < n && mismatches < 5; ++i) {
      uint32_t want;
      std::memcpy(&want, expected.data() + 4 * i, 4);
      if (bits(got[i]) != want) {
        ++mismatches;
        ADD_FAILURE() << name << " value " << i << ": got " << got[i] << " want bits " << std::hex
                      << want;
      }
    }
  }
}

TEST(DecodeTest, AllHalfPatternsConvertLikeNumpy) {
  testing::TempDir dir;
  const std::string cmd =
      "/usr/bin/python3 -c \"import numpy as np; "
      "np.arange(65536, dtype=np.uint16).view(np.float16).astype('<f4').tofile('" +
      (dir.path() / "f16.out").string() + "')\"";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  const std::vector<uint8_t> expected = read_file(dir.path() / "f16.out");
  ASSERT_EQ(expected.size(), 65536u * 4);
  std::vector<uint8_t> in(65536 * 2);
  for (uint32_t p = 0; p < 65536; ++p)
    in[2 * p] = p & 0xFF, in[2 * p + 1] = static_cast<uint8_t>(p >> 8);
  std::vector<float> got = decode(GgmlType::F16, in, 65536);
  int mismatches = 0;
  for (uint32_t p = 0; p < 65536 && mismatches < 5; ++p) {
    float want;
    std::memcpy(&want, expected.data() + 4 * p, 4);
    const bool same = std::isnan(want)
                          ? std::isnan(got[p]) && std::signbit(got[p]) == std::signbit(want)
                          : bits(got[p]) == bits(want);
    if (!same) {
      ++mismatches;
      ADD_FAILURE() << std::hex << "pattern " << p << ": got " << bits(got[p]) << " want "
                    << bits(want);
    }
  }
}

}  // namespace
}  // namespace parvelin
