// Layout of the short causal convolution's state buffer, shared by the kernel, the backends
// (which zero, save and restore it whole) and the tests.
//
// The state holds, per channel, the `width` most recent inputs, oldest first, channel-major:
// state[c * width + k] with k = 0 the oldest and k = width - 1 the newest. This is the
// (channels, kernel size) rolling window of the published gated-DeltaNet layers: each step shifts
// the window left by one, appends the new input and convolves the whole window with the channel's
// taps, so a zeroed buffer is an empty history.
#pragma once

#include <cstdint>

#include "gpu/hip.h"

namespace parvelin::kernels {

__host__ __device__ inline int64_t conv_state_index(int64_t channel, int64_t tap, int64_t width) {
  return channel * width + tap;
}

}  // namespace parvelin::kernels
