// Test kernel: decodes a tile16 ROCmFP4_FAST matrix to row-major f32 on the device.
#pragma once

#include <cstdint>

#include "gpu/hip.h"

void launch_decode_tile16_fast(const uint8_t* tiled, float* out, uint32_t rows,
                               uint32_t blocks_per_row, hipStream_t stream);
