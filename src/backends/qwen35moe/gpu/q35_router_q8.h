// The Q8_0 copy of a router matrix that the decode router multiplies with: GGML blocks of 32
// values, an F16 scale then 32 signed bytes, made once on the host at upload.
#pragma once

#include <cstdint>
#include <vector>

namespace parvelin::qwen35moe {

// `values` F16 values (a multiple of 32) in row-major order to values / 32 blocks of 34 bytes.
// Per block: scale = largest magnitude / 127 (NaN ignored), stored as F16; each value is
// x x 127 / largest, rounded half away from zero and clamped to -128..127. A value that has no
// number as its quotient (NaN, or any value of a block holding an infinity) becomes 0.
std::vector<uint8_t> quantize_router_q8_0(const uint16_t* f16, uint64_t values);

}  // namespace parvelin::qwen35moe
