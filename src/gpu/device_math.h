// Helpers kernels use instead of target intrinsics, so one kernel text serves both builds: the
// ROCm build maps them to the device's instructions, the emulated build to plain C++ with the
// same results. Wave helpers assume waves of 32 lanes.
#pragma once

#include <cstdint>

#include "gpu/float16_bits.h"
#include "gpu/hip.h"

// acc + the dot product of the four signed 8-bit lanes of a and b, wrapping on overflow as the
// instruction does (no clamping).
__device__ __forceinline__ int dot4_i8(int a, int b, int acc) {
#if defined(PARVELIN_GPU_HIP) && defined(__HIP_DEVICE_COMPILE__) && defined(__GFX11__)
  return __builtin_amdgcn_sudot4(true, a, true, b, acc, false);
#else
  // Written out lane by lane: the compiler keeps a loop over the shifts as a loop, and this is
  // the innermost step of every quantised matvec the emulated device runs.
  const auto ua = static_cast<uint32_t>(a);
  const auto ub = static_cast<uint32_t>(b);
  const int products = static_cast<int8_t>(ua) * static_cast<int8_t>(ub) +
                       static_cast<int8_t>(ua >> 8) * static_cast<int8_t>(ub >> 8) +
                       static_cast<int8_t>(ua >> 16) * static_cast<int8_t>(ub >> 16) +
                       static_cast<int8_t>(ua >> 24) * static_cast<int8_t>(ub >> 24);
  return static_cast<int>(static_cast<uint32_t>(acc) + static_cast<uint32_t>(products));
#endif
}

// Sum or maximum over the 32 lanes of the wave; every lane receives the result, the one the
// xor-butterfly of shuffles gives. The emulated device computes the butterfly in one meeting of
// the wave instead of five.
#if defined(PARVELIN_GPU_HIP)
__device__ __forceinline__ float wave_reduce_sum(float value) {
  for (int offset = 16; offset > 0; offset >>= 1) value += __shfl_xor(value, offset, 32);
  return value;
}

__device__ __forceinline__ int wave_reduce_sum(int value) {
  for (int offset = 16; offset > 0; offset >>= 1) value += __shfl_xor(value, offset, 32);
  return value;
}

__device__ __forceinline__ float wave_reduce_max(float value) {
  for (int offset = 16; offset > 0; offset >>= 1) {
    value = fmaxf(value, __shfl_xor(value, offset, 32));
  }
  return value;
}
#else
namespace parvelin::emu::detail {
template <class T>
T wave_reduce(WaveOp op, T value, CallSite site) {
  return from_lane_bits<T>(wave_collective(op, to_lane_bits(value), 0, warpSize, site));
}
}  // namespace parvelin::emu::detail

inline float wave_reduce_sum(float value, ::parvelin::emu::detail::CallSite site = {
                                              __builtin_FILE(), __builtin_LINE()}) {
  return ::parvelin::emu::detail::wave_reduce(::parvelin::emu::detail::WaveOp::ReduceSumF32, value,
                                              site);
}

inline int wave_reduce_sum(int value, ::parvelin::emu::detail::CallSite site = {__builtin_FILE(),
                                                                                __builtin_LINE()}) {
  return ::parvelin::emu::detail::wave_reduce(::parvelin::emu::detail::WaveOp::ReduceSumI32, value,
                                              site);
}

inline float wave_reduce_max(float value, ::parvelin::emu::detail::CallSite site = {
                                              __builtin_FILE(), __builtin_LINE()}) {
  return ::parvelin::emu::detail::wave_reduce(::parvelin::emu::detail::WaveOp::ReduceMaxF32, value,
                                              site);
}
#endif

// 16-bit formats held as raw bits (uint16_t) in device buffers.
__device__ __forceinline__ float half_bits_to_float(uint16_t bits) {
#if defined(PARVELIN_GPU_HIP) && defined(__HIP_DEVICE_COMPILE__)
  return static_cast<float>(__builtin_bit_cast(_Float16, bits));
#else
  return parvelin::float16::half_bits_to_float(bits);
#endif
}

__device__ __forceinline__ uint16_t float_to_half_bits(float value) {
#if defined(PARVELIN_GPU_HIP) && defined(__HIP_DEVICE_COMPILE__)
  return __builtin_bit_cast(uint16_t, static_cast<_Float16>(value));
#else
  return parvelin::float16::float_to_half_bits(value);
#endif
}

__device__ __forceinline__ float bf16_bits_to_float(uint16_t bits) {
  return __uint_as_float(static_cast<uint32_t>(bits) << 16);
}

__device__ __forceinline__ uint16_t float_to_bf16_bits(float value) {
  const uint32_t bits = __float_as_uint(value);
  if ((bits & 0x7fffffffu) > 0x7f800000u) return static_cast<uint16_t>((bits >> 16) | 0x40u);
  return static_cast<uint16_t>((bits + 0x7fffu + ((bits >> 16) & 1u)) >> 16);
}
