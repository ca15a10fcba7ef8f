// The test-side 4-bit encoders and tile16 writer agree with the decoder's layout definition.
#include "support/fp4_encode.h"

#include <gtest/gtest.h>

#include "storage/decode.h"
#include "storage/fp4_layout.h"

namespace parvelin {
namespace {

TEST(Fp4EncodeTest, RepresentableValuesRoundTripThroughTheDecoder) {
  std::vector<float> v(64);
  const float mags[8] = {0, 1, 2, 3, 4, 6, 8, 10};
  // The values are halves of the magnitudes, with every third one negative, so each 32-value block
  // spans 0 to 5 with mixed signs and must decode exactly, not within a tolerance.
  for (size_t i = 0; i < v.size(); ++i) v[i] = (i % 3 == 0 ? -0.5f : 0.5f) * mags[i % 8];
  v[40] = 5.0f;  // second block: largest 5 needs scale 0.5

  auto fast = decode_to_f32_vec(GgmlType::ROCmFP4_FAST, testing::encode_rocmfp4_fast(v), 64);
  auto full = decode_to_f32_vec(GgmlType::ROCmFP4, testing::encode_rocmfp4(v), 64);
  ASSERT_TRUE(fast && full);
  for (size_t i = 0; i < v.size(); ++i) {
    EXPECT_EQ((*fast)[i], v[i]) << i;
    EXPECT_EQ((*full)[i], v[i]) << i;
  }
  const float e2m1[8] = {0, 0.5f, 1, 1.5f, 2, 3, 4, 6};
  // E2M1 values scaled by 4 are exact in MXFP4, which has one power-of-two scale per 32-value
  // block.
  for (size_t i = 0; i < v.size(); ++i) v[i] = (i % 3 == 0 ? -4.0f : 4.0f) * e2m1[i % 8];
  const std::vector<uint8_t> mx = testing::encode_mxfp4(v);
  for (uint32_t i = 0; i < 64; ++i) {
    // Each MXFP4 block is 17 bytes, so value i is read from block i / 32 at position i % 32.
    EXPECT_EQ(fp4::mxfp4_value(mx.data() + 17 * (i / 32), i % 32), v[i]) << i;
  }
}

TEST(Fp4EncodeTest, Tile16MovesEveryBlockToItsTileSlot) {
  const uint64_t rows = 32, blocks = 2, bytes = 17;
  std::vector<uint8_t> row_major(rows * blocks * bytes);
  for (uint64_t r = 0; r < rows; ++r) {
    for (uint64_t b = 0; b < blocks; ++b)
      row_major[(r * blocks + b) * bytes] = static_cast<uint8_t>(r * 4 + b);
  }
  const std::vector<uint8_t> tiled = testing::tile16_from_rows(row_major, rows, blocks, bytes);
  // Tile 0 = rows 0..15 of block column 0, tile 1 = rows 0..15 of column 1, tile 2 = rows 16..31.
  EXPECT_EQ(tiled[0], 0);
  // Row 1 of column 0 follows row 0 inside tile 0, and its marker is 1 * 4 + 0 = 4.
  EXPECT_EQ(tiled[1 * bytes], 4);
  EXPECT_EQ(tiled[16 * bytes], 1);
  // Tile 2 starts 32 blocks in with row 16 of column 0, marker 64; the last block, 63, is row 31
  // of column 1, marker 31 * 4 + 1 = 125.
  EXPECT_EQ(tiled[32 * bytes], 16 * 4);
  EXPECT_EQ(tiled[63 * bytes], 31 * 4 + 1);
  // Fifteen rows do not fill a 16-row tile, so the writer throws.
  EXPECT_THROW(testing::tile16_from_rows(std::span(row_major).first(15 * 2 * 17), 15, 2, 17),
               std::invalid_argument);
}

}  // namespace
}  // namespace parvelin
