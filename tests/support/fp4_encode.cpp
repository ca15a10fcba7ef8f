/*
 * Test-side encoders turn float vectors into three 4-bit block formats and reorder row-major
 * blocks into the tile16 layout. Each encoder walks 32-value blocks, derives a scale from the
 * block's largest magnitude and stores every value as the nearest of eight magnitudes, with bit 3
 * as the sign. Codes pack two per byte, value j in the low nibble and value j + 16 in the high
 * one. Scales and magnitudes come from fp4_layout.h, so the encoders use the same tables as the
 * decoders.
 */
#include "support/fp4_encode.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "storage/fp4_layout.h"

namespace parvelin::testing {
namespace {

using Magnitude = float (*)(uint32_t);

// Nearest of the eight magnitudes of a code table, with the sign in bit 3.
uint8_t nearest_code(float x, Magnitude magnitude) {
  uint32_t best = 0;
  // The comparison is strict, so a tie keeps the lower code.
  for (uint32_t c = 1; c < 8; ++c) {
    if (std::fabs(std::fabs(x) - magnitude(c)) < std::fabs(std::fabs(x) - magnitude(best)))
      best = c;
  }
  // Code 0 never takes the sign bit, so a small negative value is stored as code 0 rather than 8.
  return static_cast<uint8_t>(best == 0 || x >= 0 ? best : best | 8u);
}

uint8_t rocmfp4_scale_byte(float largest) {
  if (largest == 0) return 0x7F;  // scale 0
  // Picks the smallest byte in 1..126 whose scale times 10 reaches the block's largest magnitude,
  // falling back to 126.
  for (uint8_t s = 1; s <= 126; ++s) {
    if (fp4::rocmfp4_scale(s) * 10.0f >= largest) return s;
  }
  return 126;
}

float max_abs(std::span<const float> v) {
  float m = 0;
  for (float x : v) m = std::fmax(m, std::fabs(x));
  return m;
}

void put_codes(std::span<const float> v, float scale, Magnitude magnitude, uint8_t* codes) {
  for (uint32_t j = 0; j < 16; ++j) {
    // A zero scale encodes the whole block as code 0 and avoids dividing by zero.
    const uint8_t lo = nearest_code(scale == 0 ? 0 : v[j] / scale, magnitude);
    const uint8_t hi = nearest_code(scale == 0 ? 0 : v[j + 16] / scale, magnitude);
    codes[j] = static_cast<uint8_t>(lo | hi << 4);
  }
}

void check_blocks(std::span<const float> values) {
  if (values.size() % fp4::kBlockValues != 0) throw std::invalid_argument("not whole blocks");
}

}  // namespace

std::vector<uint8_t> encode_rocmfp4_fast(std::span<const float> values) {
  check_blocks(values);
  std::vector<uint8_t> out;
  for (size_t b = 0; b < values.size(); b += 32) {
    const auto v = values.subspan(b, 32);
    uint8_t block[17];
    // Fast layout: 16 code bytes, then one scale byte for all 32 values.
    block[16] = rocmfp4_scale_byte(max_abs(v));
    put_codes(v, fp4::rocmfp4_scale(block[16]), fp4::rocmfp4_magnitude, block);
    out.insert(out.end(), block, block + 17);
  }
  return out;
}

std::vector<uint8_t> encode_rocmfp4(std::span<const float> values) {
  check_blocks(values);
  std::vector<uint8_t> out;
  for (size_t b = 0; b < values.size(); b += 32) {
    const auto v = values.subspan(b, 32);
    uint8_t block[18];
    // Each 16-value half gets its own scale byte, making an 18-byte block.
    block[16] = rocmfp4_scale_byte(max_abs(v.subspan(0, 16)));
    block[17] = rocmfp4_scale_byte(max_abs(v.subspan(16, 16)));
    const float lo_scale = fp4::rocmfp4_scale(block[16]);
    const float hi_scale = fp4::rocmfp4_scale(block[17]);
    for (uint32_t j = 0; j < 16; ++j) {
      const uint8_t lo = nearest_code(lo_scale == 0 ? 0 : v[j] / lo_scale, fp4::rocmfp4_magnitude);
      const uint8_t hi =
          nearest_code(hi_scale == 0 ? 0 : v[j + 16] / hi_scale, fp4::rocmfp4_magnitude);
      block[j] = static_cast<uint8_t>(lo | hi << 4);
    }
    out.insert(out.end(), block, block + 18);
  }
  return out;
}

std::vector<uint8_t> encode_mxfp4(std::span<const float> values) {
  check_blocks(values);
  std::vector<uint8_t> out;
  for (size_t b = 0; b < values.size(); b += 32) {
    const auto v = values.subspan(b, 32);
    const float largest = max_abs(v);
    // Smallest power of two that brings the largest magnitude within E2M1's 6.
    int e = largest == 0 ? 127 : 127 + static_cast<int>(std::ceil(std::log2(largest / 6.0f)));
    // Clamped to 1..254 before it is stored as a byte.
    e = e < 1 ? 1 : (e > 254 ? 254 : e);
    uint8_t block[17];
    // MXFP4 puts its scale byte first, with the 16 code bytes after it.
    block[0] = static_cast<uint8_t>(e);
    put_codes(v, fp4::e8m0_scale(block[0]), fp4::e2m1_magnitude, block + 1);
    out.insert(out.end(), block, block + 17);
  }
  return out;
}

std::vector<uint8_t> tile16_from_rows(std::span<const uint8_t> row_major, uint64_t rows,
                                      uint64_t blocks_per_row, uint64_t block_bytes) {
  // Throws unless rows is a whole number of tiles and the input is exactly rows * blocks_per_row *
  // block_bytes bytes.
  if (rows % fp4::kTileRows != 0 || row_major.size() != rows * blocks_per_row * block_bytes) {
    throw std::invalid_argument("tile16 needs whole 16-row tiles of whole blocks");
  }
  std::vector<uint8_t> out(row_major.size());
  for (uint64_t r = 0; r < rows; ++r) {
    for (uint64_t b = 0; b < blocks_per_row; ++b) {
      // Each block moves whole, from its row-major offset to the offset tile16_block_offset gives
      // it.
      const uint64_t from = (r * blocks_per_row + b) * block_bytes;
      const uint64_t to = fp4::tile16_block_offset(r, b, blocks_per_row, block_bytes);
      std::copy_n(row_major.begin() + static_cast<std::ptrdiff_t>(from), block_bytes,
                  out.begin() + static_cast<std::ptrdiff_t>(to));
    }
  }
  return out;
}

}  // namespace parvelin::testing
