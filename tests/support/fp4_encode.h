// Writes 4-bit weight blocks and tile16 matrices for synthetic images, using the one layout
// definition in storage/fp4_layout.h.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace parvelin::testing {

// Row-major values (a multiple of 32) to ROCmFP4_FAST blocks (17 bytes per 32 values): the
// smallest scale that holds the block's largest magnitude, each value to its nearest code.
std::vector<uint8_t> encode_rocmfp4_fast(std::span<const float> values);
// The same with one scale per 16 values: ROCmFP4 blocks of 18 bytes.
std::vector<uint8_t> encode_rocmfp4(std::span<const float> values);
// MXFP4 blocks of 17 bytes: a power-of-two E8M0 scale and nearest E2M1 codes.
std::vector<uint8_t> encode_mxfp4(std::span<const float> values);

// Rearranges a row-major matrix of blocks (rows a multiple of 16) into the tile16 layout.
std::vector<uint8_t> tile16_from_rows(std::span<const uint8_t> row_major, uint64_t rows,
                                      uint64_t blocks_per_row, uint64_t block_bytes);

}  // namespace parvelin::testing
