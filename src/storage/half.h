// Exact IEEE 754 half- and bfloat16-to-float conversion: zeros, subnormals, infinities and NaN
// (with its payload) keep their meaning and sign.
#pragma once

#include <stdint.h>

#include "storage/host_device.h"

namespace parvelin {

PARVELIN_HOST_DEVICE constexpr float bits_to_float(uint32_t bits) {
  return __builtin_bit_cast(float, bits);
}

PARVELIN_HOST_DEVICE constexpr float half_to_float(uint16_t h) {
  const uint32_t sign = static_cast<uint32_t>(h & 0x8000u) << 16;
  const uint32_t exponent = (h >> 10) & 0x1Fu;
  uint32_t mantissa = h & 0x3FFu;
  if (exponent == 0x1F) return bits_to_float(sign | 0x7F800000u | (mantissa << 13));
  if (exponent != 0) return bits_to_float(sign | ((exponent + 112) << 23) | (mantissa << 13));
  if (mantissa == 0) return bits_to_float(sign);
  // Subnormal half: normalise into the wider f32 exponent range.
  uint32_t e = 113;
  while ((mantissa & 0x400u) == 0) {
    mantissa <<= 1;
    --e;
  }
  return bits_to_float(sign | (e << 23) | ((mantissa & 0x3FFu) << 13));
}

PARVELIN_HOST_DEVICE constexpr float bf16_to_float(uint16_t b) {
  return bits_to_float(static_cast<uint32_t>(b) << 16);
}

}  // namespace parvelin
