// The shared 4-bit layout header used from device code: a kernel reading tile16 weights must
// see exactly what the host decoder sees in the row-major matrix.
#include <gtest/gtest.h>

#include <cmath>

#include "gpu/hip.h"
#include "storage/decode.h"
#include "storage/fp4_layout.h"
#include "support/fp4_encode.h"
#include "tile16_decode_kernel.h"

namespace parvelin {
namespace {

// Nothing frees the two device buffers if an ASSERT between the mallocs and the frees returns
// early.
TEST(Tile16DeviceTest, KernelReadingTile16MatchesTheHostDecoderOfTheRowMajorMatrix) {
  // With 32 rows (two whole 16-row tiles) of 3 blocks of 32 values, n = 32 * 3 * 32 = 3072 values.
  const uint32_t rows = 32, blocks_per_row = 3, n = rows * blocks_per_row * 32;
  std::vector<float> values(n);
  for (uint32_t i = 0; i < n; ++i)
    values[i] = std::sin(0.37f * static_cast<float>(i)) * (1 + i % 7);
  const std::vector<uint8_t> row_major = testing::encode_rocmfp4_fast(values);
  const std::vector<uint8_t> tiled =
      testing::tile16_from_rows(row_major, rows, blocks_per_row, fp4::kRocmFp4FastBlockBytes);
  // The expected values come from the row-major bytes, so the kernel must undo the tile16
  // reordering as well as decode.
  auto expected = decode_to_f32_vec(GgmlType::ROCmFP4_FAST, row_major, n);
  ASSERT_TRUE(expected);

  uint8_t* d_tiled = nullptr;
  float* d_out = nullptr;
  ASSERT_EQ(hipMalloc(reinterpret_cast<void**>(&d_tiled), tiled.size()), hipSuccess);
  ASSERT_EQ(hipMalloc(reinterpret_cast<void**>(&d_out), n * sizeof(float)), hipSuccess);
  ASSERT_EQ(hipMemcpy(d_tiled, tiled.data(), tiled.size(), hipMemcpyHostToDevice), hipSuccess);
  launch_decode_tile16_fast(d_tiled, d_out, rows, blocks_per_row, nullptr);
  ASSERT_EQ(hipDeviceSynchronize(), hipSuccess);
  std::vector<float> got(n);
  ASSERT_EQ(hipMemcpy(got.data(), d_out, n * sizeof(float), hipMemcpyDeviceToHost), hipSuccess);
  EXPECT_EQ(hipFree(d_tiled), hipSuccess);
  EXPECT_EQ(hipFree(d_out), hipSuccess);
  // Exact float equality: the device result must match the host decoder bit for bit.
  EXPECT_EQ(got, *expected);
}

}  // namespace
}  // namespace parvelin
