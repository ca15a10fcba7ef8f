/*
 * Quantizes F16 router weights on the host into Q8_0 blocks, each holding an F16 scale of amax/127
 * in its first two bytes and then one signed byte per value, rounded and clamped to -128..127. An
 * all-zero block gets inverse 0 and stores zeros, and a NaN quotient is stored as 0.
 */
#include "backends/qwen35moe/gpu/q35_router_q8.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "backends/qwen35moe/gpu/q35_sizes.h"
#include "gpu/float16_bits.h"
#include "runtime/native_cpu.h"

namespace parvelin::qwen35moe {

std::vector<uint8_t> quantize_router_q8_0(const uint16_t* f16, uint64_t values) {
  // Values past the last whole block are dropped by this integer division.
  const uint64_t blocks = values / kQ8ValuesPerScale;
  std::vector<uint8_t> out(blocks * kQ8_0BlockBytes);
  float x[kQ8ValuesPerScale];
  for (uint64_t b = 0; b < blocks; ++b) {
    float amax = 0.0f;
    for (uint32_t i = 0; i < kQ8ValuesPerScale; ++i) {
      x[i] = native_half_to_float(f16[b * kQ8ValuesPerScale + i]);
      if (std::fabs(x[i]) > amax) amax = std::fabs(x[i]);
    }
    const uint16_t scale = float16::float_to_half_bits(amax / 127.0f);
    const float inverse = amax > 0.0f ? 127.0f / amax : 0.0f;
    uint8_t* block = out.data() + b * kQ8_0BlockBytes;
    std::memcpy(block, &scale, sizeof scale);
    for (uint32_t i = 0; i < kQ8ValuesPerScale; ++i) {
      const float q = std::round(x[i] * inverse);
      const float clamped = std::isnan(q) ? 0.0f : std::clamp(q, -128.0f, 127.0f);
      block[2 + i] = static_cast<uint8_t>(static_cast<int8_t>(clamped));
    }
  }
  return out;
}

}  // namespace parvelin::qwen35moe
