// 16-bit floating-point types of the emulated device.
#pragma once

#include <cstdint>

#include "gpu/float16_bits.h"

// Stores only the raw 16-bit pattern in __x. Every float conversion goes through float16 helpers,
// and the implicit operator float means arithmetic on two __half values is done in float.
struct __half {
  uint16_t __x;
  __half() = default;
  __half(float value) : __x(parvelin::float16::float_to_half_bits(value)) {}
  operator float() const { return parvelin::float16::half_bits_to_float(__x); }
};

inline __half __float2half(float value) { return __half(value); }
// Gives the same result as __float2half; any rounding comes from float_to_half_bits.
inline __half __float2half_rn(float value) { return __half(value); }
inline float __half2float(__half value) { return parvelin::float16::half_bits_to_float(value.__x); }
inline unsigned short __half_as_ushort(__half value) { return value.__x; }
// Reinterprets the bits without converting them; __half_as_ushort is its inverse.
inline __half __ushort_as_half(unsigned short bits) {
  __half h;
  h.__x = bits;
  return h;
}

// Follows the same pattern as __half, using the bfloat16 conversion helpers on data.
struct hip_bfloat16 {
  uint16_t data;
  hip_bfloat16() = default;
  hip_bfloat16(float value) : data(parvelin::float16::float_to_bf16_bits(value)) {}
  operator float() const { return parvelin::float16::bf16_bits_to_float(data); }
};
using __hip_bfloat16 = hip_bfloat16;

inline __hip_bfloat16 __float2bfloat16(float value) { return __hip_bfloat16(value); }
inline float __bfloat162float(__hip_bfloat16 value) {
  return parvelin::float16::bf16_bits_to_float(value.data);
}
