// The 4-bit weight formats, defined once for the CPU decoder, the image writer and the GPU
// kernels:
//
//   ROCmFP4       32 values in 18 bytes: bytes 0..15 hold element j in the low nibble and
//                 element j + 16 in the high nibble; byte 16 scales elements 0..15, byte 17
//                 elements 16..31.
//   ROCmFP4_FAST  32 values in 17 bytes: the same 16 code bytes, byte 16 scales all 32.
//   MXFP4         32 values in 17 bytes as published for GGML: byte 0 is an E8M0 scale
//                 (2^(e - 127)), bytes 1..16 hold the E2M1 codes split in halves as above.
//
// ROCmFP4 codes are sign (bit 3) and magnitude {0, 1, 2, 3, 4, 6, 8, 10}; a scale byte is an
// unsigned float with 4 exponent and 3 mantissa bits, bias 8, and bytes above 126 mean 0.
//
// Tile16 expert layout (expert-store layout flags 1 and 2; the image producer's choice, fixed
// here): a matrix of R rows (R a multiple of 16) and K / 32 blocks per row is cut into tiles of
// 16 consecutive rows by one block column. Tiles follow each other row group by row group, and
// within a row group by block column; inside a tile the 16 blocks of that column follow in row
// order. So block (r, b) starts at
//   ((r / 16) x blocks_per_row + b) x 16 x block_bytes + (r % 16) x block_bytes.
// A tile is one contiguous run that a 16-row matrix tile reads in one pass.
#pragma once

#include <stdint.h>

#include "storage/half.h"
#include "storage/host_device.h"

namespace parvelin::fp4 {

inline constexpr uint32_t kBlockValues = 32;
inline constexpr uint32_t kCodeBytes = 16;
inline constexpr uint32_t kRocmFp4BlockBytes = 18;
inline constexpr uint32_t kRocmFp4FastBlockBytes = 17;
inline constexpr uint32_t kMxfp4BlockBytes = 17;
inline constexpr uint32_t kTileRows = 16;

// Code of element i (0..31) of a block's 16 code bytes.
PARVELIN_HOST_DEVICE constexpr uint32_t block_code(const uint8_t* codes, uint32_t i) {
  const uint8_t byte = codes[i & 15u];
  return i < 16 ? (byte & 0x0Fu) : (byte >> 4);
}

// ROCmFP4 magnitudes 0, 1, 2, 3, 4, 6, 8, 10 for codes 0..7.
PARVELIN_HOST_DEVICE constexpr float rocmfp4_magnitude(uint32_t code) {
  const uint32_t c = code & 7u;
  return static_cast<float>(c <= 4 ? c : 2 * c - 4);
}

// E2M1 magnitudes 0, 0.5, 1, 1.5, 2, 3, 4, 6 for codes 0..7.
PARVELIN_HOST_DEVICE constexpr float e2m1_magnitude(uint32_t code) {
  const uint32_t c = code & 7u;
  return c < 4 ? 0.5f * static_cast<float>(c) : static_cast<float>(c < 6 ? c - 2 : 2 * c - 8);
}

PARVELIN_HOST_DEVICE constexpr float signed_value(uint32_t code, float magnitude_times_scale) {
  return (code & 8u) != 0 ? -magnitude_times_scale : magnitude_times_scale;
}

// The unsigned E4M3 scale with bias 8: m x 2^-10 for exponent 0, else 2^(e - 8) x (1 + m / 8).
PARVELIN_HOST_DEVICE constexpr float rocmfp4_scale(uint8_t s) {
  if (s > 126) return 0.0f;
  const uint32_t e = s >> 3;
  const uint32_t m = s & 7u;
  if (e == 0) return static_cast<float>(m) * (1.0f / 1024.0f);
  return bits_to_float(((e - 8 + 127) << 23) | (m << 20));
}

// E8M0: 2^(e - 127); 0 is the subnormal 2^-127 and 0xFF is NaN.
PARVELIN_HOST_DEVICE constexpr float e8m0_scale(uint8_t e) {
  if (e == 0xFF) return bits_to_float(0x7FC00000u);
  if (e == 0) return bits_to_float(0x00400000u);
  return bits_to_float(static_cast<uint32_t>(e) << 23);
}

PARVELIN_HOST_DEVICE constexpr float rocmfp4_value(const uint8_t* block, uint32_t i) {
  const uint32_t code = block_code(block, i);
  return signed_value(code, rocmfp4_magnitude(code) * rocmfp4_scale(block[16 + (i >> 4)]));
}

PARVELIN_HOST_DEVICE constexpr float rocmfp4_fast_value(const uint8_t* block, uint32_t i) {
  const uint32_t code = block_code(block, i);
  return signed_value(code, rocmfp4_magnitude(code) * rocmfp4_scale(block[16]));
}

PARVELIN_HOST_DEVICE constexpr float mxfp4_value(const uint8_t* block, uint32_t i) {
  const uint32_t code = block_code(block + 1, i);
  return signed_value(code, e2m1_magnitude(code) * e8m0_scale(block[0]));
}

// Byte offset of block (row, block_col) inside a tile16 matrix.
PARVELIN_HOST_DEVICE constexpr uint64_t tile16_block_offset(uint64_t row, uint64_t block_col,
                                                            uint64_t blocks_per_row,
                                                            uint64_t block_bytes) {
  return ((row / kTileRows) * blocks_per_row + block_col) * kTileRows * block_bytes +
         (row % kTileRows) * block_bytes;
}

}  // namespace parvelin::fp4
