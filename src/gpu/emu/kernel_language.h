// The kernel language of the emulated device: qualifiers, built-in indices, barriers, wave
// collectives, atomics and intrinsic math. Each GPU thread runs as a fiber on a worker thread,
// so barriers and wave collectives suspend the calling lane until its block or wave has caught
// up. A wave is 32 consecutive threads of the block in x-fastest order.
//
// Threads of a wave do not run in lockstep here: data passes between threads only through
// barriers, shuffles and votes (warp-synchronous code that relies on lockstep through shared
// memory computes wrong results). Every thread of a block must reach each barrier, and every
// lane of a wave each wave collective, at the same place in the source; otherwise the launch
// fails with hipErrorLaunchFailure. Static __shared__ sizes are bounded by the device compiler
// (the device-code check); the emulator checks the dynamic size at launch.
#pragma once

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "gpu/emu/types.h"

#define __global__
#define __device__
#define __host__
#define __constant__
#define __forceinline__ inline __attribute__((always_inline))
#define __launch_bounds__(...)
// Every fiber of a block runs on the same worker thread, so per-thread storage is per-block.
#define __shared__ static thread_local
#define HIP_DYNAMIC_SHARED(type, name) \
  type* name = reinterpret_cast<type*>(::parvelin::emu::detail::dynamic_shared_memory());
#define HIP_KERNEL_NAME(...) __VA_ARGS__

inline constexpr int warpSize = 32;

namespace parvelin::emu::detail {

// The indices of the GPU thread running on this worker; the scheduler sets them before it
// resumes a fiber.
struct ThreadCoords {
  dim3 thread_idx;
  dim3 block_idx;
  dim3 block_dim;
  dim3 grid_dim;
  uint32_t lane = 0;
};
extern thread_local ThreadCoords coords __attribute__((tls_model("initial-exec")));

void* dynamic_shared_memory();

// Where in the kernel source a barrier or collective was called (the caller's file and line).
struct CallSite {
  const char* file;
  unsigned line;
};

// Ballot, Any and All take 0 or 1 as the value; the reductions compute, in one meeting of the
// wave, exactly what the xor-butterfly of shuffles (offsets 16, 8, 4, 2, 1) computes.
enum class WaveOp : uint8_t {
  Shfl,
  ShflXor,
  ShflUp,
  ShflDown,
  Ballot,
  Any,
  All,
  ReduceSumF32,
  ReduceMaxF32,
  ReduceSumI32
};

// Suspends the lane until every thread of its block reached the same barrier.
// Also counts the threads whose predicate is non-zero (for the counting barrier forms).
int block_barrier(int predicate, CallSite site);
// Suspends the lane until every lane of its wave reached the same collective; returns this
// lane's result (the source lane's value for shuffles, the wave's mask for ballots).
uint64_t wave_collective(WaveOp op, uint64_t value, int operand, int width, CallSite site);

template <class T>
uint64_t to_lane_bits(T value) {
  static_assert(std::is_trivially_copyable_v<T> && sizeof(T) <= 8, "shuffle of a wide type");
  uint64_t bits = 0;
  std::memcpy(&bits, &value, sizeof value);
  return bits;
}

template <class T>
T from_lane_bits(uint64_t bits) {
  T value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

}  // namespace parvelin::emu::detail

#define threadIdx (static_cast<const dim3&>(::parvelin::emu::detail::coords.thread_idx))
#define blockIdx (static_cast<const dim3&>(::parvelin::emu::detail::coords.block_idx))
#define blockDim (static_cast<const dim3&>(::parvelin::emu::detail::coords.block_dim))
#define gridDim (static_cast<const dim3&>(::parvelin::emu::detail::coords.grid_dim))

inline unsigned __lane_id() { return ::parvelin::emu::detail::coords.lane; }

inline void __syncthreads(::parvelin::emu::detail::CallSite site = {__builtin_FILE(),
                                                                    __builtin_LINE()}) {
  ::parvelin::emu::detail::block_barrier(0, site);
}

inline int __syncthreads_count(int predicate, ::parvelin::emu::detail::CallSite site = {
                                                  __builtin_FILE(), __builtin_LINE()}) {
  return ::parvelin::emu::detail::block_barrier(predicate, site);
}

inline int __syncthreads_and(int predicate, ::parvelin::emu::detail::CallSite site = {
                                                __builtin_FILE(), __builtin_LINE()}) {
  return ::parvelin::emu::detail::block_barrier(predicate, site) ==
                 static_cast<int>(blockDim.x * blockDim.y * blockDim.z)
             ? 1
             : 0;
}

inline int __syncthreads_or(int predicate, ::parvelin::emu::detail::CallSite site = {
                                               __builtin_FILE(), __builtin_LINE()}) {
  return ::parvelin::emu::detail::block_barrier(predicate, site) != 0 ? 1 : 0;
}

template <class T>
T __shfl(T var, int src_lane, int width = warpSize,
         ::parvelin::emu::detail::CallSite site = {__builtin_FILE(), __builtin_LINE()}) {
  using namespace ::parvelin::emu::detail;
  return from_lane_bits<T>(wave_collective(WaveOp::Shfl, to_lane_bits(var), src_lane, width, site));
}

template <class T>
T __shfl_xor(T var, int lane_mask, int width = warpSize,
             ::parvelin::emu::detail::CallSite site = {__builtin_FILE(), __builtin_LINE()}) {
  using namespace ::parvelin::emu::detail;
  return from_lane_bits<T>(
      wave_collective(WaveOp::ShflXor, to_lane_bits(var), lane_mask, width, site));
}

template <class T>
T __shfl_up(T var, unsigned delta, int width = warpSize,
            ::parvelin::emu::detail::CallSite site = {__builtin_FILE(), __builtin_LINE()}) {
  using namespace ::parvelin::emu::detail;
  return from_lane_bits<T>(
      wave_collective(WaveOp::ShflUp, to_lane_bits(var), static_cast<int>(delta), width, site));
}

template <class T>
T __shfl_down(T var, unsigned delta, int width = warpSize,
              ::parvelin::emu::detail::CallSite site = {__builtin_FILE(), __builtin_LINE()}) {
  using namespace ::parvelin::emu::detail;
  return from_lane_bits<T>(
      wave_collective(WaveOp::ShflDown, to_lane_bits(var), static_cast<int>(delta), width, site));
}

inline unsigned long long __ballot(int predicate, ::parvelin::emu::detail::CallSite site = {
                                                      __builtin_FILE(), __builtin_LINE()}) {
  using namespace ::parvelin::emu::detail;
  return wave_collective(WaveOp::Ballot, predicate != 0 ? 1u : 0u, 0, warpSize, site);
}

inline int __any(int predicate,
                 ::parvelin::emu::detail::CallSite site = {__builtin_FILE(), __builtin_LINE()}) {
  using namespace ::parvelin::emu::detail;
  return static_cast<int>(wave_collective(WaveOp::Any, predicate != 0, 0, warpSize, site));
}

inline int __all(int predicate,
                 ::parvelin::emu::detail::CallSite site = {__builtin_FILE(), __builtin_LINE()}) {
  using namespace ::parvelin::emu::detail;
  return static_cast<int>(wave_collective(WaveOp::All, predicate != 0, 0, warpSize, site));
}

// Atomics: device memory is host memory, so global atomics are host atomics; shared memory
// belongs to one worker thread, where they cost no more than plain updates.
namespace parvelin::emu::detail {
template <class T>
std::atomic_ref<T> atomic_at(T* address) {
  return std::atomic_ref<T>(*address);
}
template <class T, class Op>
T atomic_update(T* address, Op op) {
  std::atomic_ref<T> ref(*address);
  T old = ref.load(std::memory_order_relaxed);
  while (!ref.compare_exchange_weak(old, op(old), std::memory_order_relaxed)) {
  }
  return old;
}
}  // namespace parvelin::emu::detail

#define PARVELIN_EMU_INTEGER_ATOMICS(T)                                                  \
  inline T atomicAdd(T* address, T value) {                                              \
    return ::parvelin::emu::detail::atomic_at(address).fetch_add(value);                 \
  }                                                                                      \
  inline T atomicSub(T* address, T value) {                                              \
    return ::parvelin::emu::detail::atomic_at(address).fetch_sub(value);                 \
  }                                                                                      \
  inline T atomicExch(T* address, T value) {                                             \
    return ::parvelin::emu::detail::atomic_at(address).exchange(value);                  \
  }                                                                                      \
  inline T atomicMax(T* address, T value) {                                              \
    return ::parvelin::emu::detail::atomic_update(                                       \
        address, [value](T old) { return old < value ? value : old; });                  \
  }                                                                                      \
  inline T atomicMin(T* address, T value) {                                              \
    return ::parvelin::emu::detail::atomic_update(                                       \
        address, [value](T old) { return value < old ? value : old; });                  \
  }                                                                                      \
  inline T atomicAnd(T* address, T value) {                                              \
    return ::parvelin::emu::detail::atomic_at(address).fetch_and(value);                 \
  }                                                                                      \
  inline T atomicOr(T* address, T value) {                                               \
    return ::parvelin::emu::detail::atomic_at(address).fetch_or(value);                  \
  }                                                                                      \
  inline T atomicXor(T* address, T value) {                                              \
    return ::parvelin::emu::detail::atomic_at(address).fetch_xor(value);                 \
  }                                                                                      \
  inline T atomicCAS(T* address, T compare, T value) {                                   \
    ::parvelin::emu::detail::atomic_at(address).compare_exchange_strong(compare, value); \
    return compare;                                                                      \
  }

PARVELIN_EMU_INTEGER_ATOMICS(int)
PARVELIN_EMU_INTEGER_ATOMICS(unsigned int)
PARVELIN_EMU_INTEGER_ATOMICS(unsigned long long)
#undef PARVELIN_EMU_INTEGER_ATOMICS

inline float atomicAdd(float* address, float value) {
  return ::parvelin::emu::detail::atomic_at(address).fetch_add(value);
}
inline double atomicAdd(double* address, double value) {
  return ::parvelin::emu::detail::atomic_at(address).fetch_add(value);
}
inline float atomicExch(float* address, float value) {
  return ::parvelin::emu::detail::atomic_at(address).exchange(value);
}

// A read through the read-only data path: an ordinary load here.
template <class T>
T __ldg(const T* address) {
  return *address;
}

inline void __threadfence() { std::atomic_thread_fence(std::memory_order_seq_cst); }
inline void __threadfence_block() { std::atomic_signal_fence(std::memory_order_seq_cst); }

// Integer and bit intrinsics.
inline int __popc(unsigned int x) { return __builtin_popcount(x); }
inline int __popcll(unsigned long long x) { return __builtin_popcountll(x); }
inline int __clz(int x) { return x == 0 ? 32 : __builtin_clz(static_cast<unsigned>(x)); }
inline int __clzll(long long x) {
  return x == 0 ? 64 : __builtin_clzll(static_cast<unsigned long long>(x));
}
inline int __ffs(int x) { return __builtin_ffs(x); }
inline int __ffsll(long long x) { return __builtin_ffsll(x); }
inline unsigned int __brev(unsigned int x) {
  x = ((x >> 1) & 0x55555555u) | ((x & 0x55555555u) << 1);
  x = ((x >> 2) & 0x33333333u) | ((x & 0x33333333u) << 2);
  x = ((x >> 4) & 0x0f0f0f0fu) | ((x & 0x0f0f0f0fu) << 4);
  return __builtin_bswap32(x);
}

inline int min(int a, int b) { return a < b ? a : b; }
inline int max(int a, int b) { return a < b ? b : a; }
inline unsigned int min(unsigned int a, unsigned int b) { return a < b ? a : b; }
inline unsigned int max(unsigned int a, unsigned int b) { return a < b ? b : a; }
inline long long min(long long a, long long b) { return a < b ? a : b; }
inline long long max(long long a, long long b) { return a < b ? b : a; }
inline unsigned long long min(unsigned long long a, unsigned long long b) { return a < b ? a : b; }
inline unsigned long long max(unsigned long long a, unsigned long long b) { return a < b ? b : a; }
inline float min(float a, float b) { return std::fmin(a, b); }
inline float max(float a, float b) { return std::fmax(a, b); }

// Float intrinsics: the fast forms compute the accurate value on the host.
inline float rsqrtf(float x) { return 1.0f / std::sqrt(x); }
inline float __expf(float x) { return std::exp(x); }
inline float __logf(float x) { return std::log(x); }
inline float __log2f(float x) { return std::log2(x); }
inline float __powf(float x, float y) { return std::pow(x, y); }
inline float __sinf(float x) { return std::sin(x); }
inline float __cosf(float x) { return std::cos(x); }
inline float __tanf(float x) { return std::tan(x); }
inline float __fdividef(float x, float y) { return x / y; }
inline float __fadd_rn(float x, float y) { return x + y; }
inline float __fsub_rn(float x, float y) { return x - y; }
inline float __fmul_rn(float x, float y) { return x * y; }
inline float __fdiv_rn(float x, float y) { return x / y; }
inline float __frsqrt_rn(float x) { return 1.0f / std::sqrt(x); }
inline void __sincosf(float x, float* s, float* c) {
  *s = std::sin(x);
  *c = std::cos(x);
}
// Conversions with an explicit rounding: nearest even, toward zero, down, up.
inline int __float2int_rn(float x) { return static_cast<int>(std::nearbyint(x)); }
inline int __float2int_rz(float x) { return static_cast<int>(x); }
inline int __float2int_rd(float x) { return static_cast<int>(std::floor(x)); }
inline int __float2int_ru(float x) { return static_cast<int>(std::ceil(x)); }
inline unsigned __float2uint_rn(float x) { return static_cast<unsigned>(std::nearbyint(x)); }
inline float __int2float_rn(int x) { return static_cast<float>(x); }
inline float __frcp_rn(float x) { return 1.0f / x; }
inline float __fsqrt_rn(float x) { return std::sqrt(x); }
inline float __fmaf_rn(float x, float y, float z) { return std::fma(x, y, z); }
inline float __saturatef(float x) { return x < 0.0f ? 0.0f : (x > 1.0f ? 1.0f : x); }
inline int __float_as_int(float x) {
  int bits;
  std::memcpy(&bits, &x, sizeof bits);
  return bits;
}
inline unsigned int __float_as_uint(float x) {
  unsigned int bits;
  std::memcpy(&bits, &x, sizeof bits);
  return bits;
}
inline float __int_as_float(int bits) {
  float x;
  std::memcpy(&x, &bits, sizeof x);
  return x;
}
inline float __uint_as_float(unsigned int bits) {
  float x;
  std::memcpy(&x, &bits, sizeof x);
  return x;
}
