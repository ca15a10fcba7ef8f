// Sample kernels of the emulated device's self-check, written in plain HIP style. Each
// launcher queues its kernel on `stream`; pointers are device memory.
#pragma once

#include <cstdint>

#include "gpu/hip.h"

namespace parvelin::gpu::selfcheck {

// out[b] = sum of in[b * 256 .. b * 256 + 255], one 256-thread block per row, through shared
// memory and barriers.
void launch_block_sum(const float* in, float* out, int rows, hipStream_t stream);
// out[w] = sum of the 32 values of wave w through shuffles; `waves` is a multiple of 4.
void launch_wave_sum(const float* in, float* out, int waves, hipStream_t stream);
// Every thread of `blocks` x 256 adds 1 to *count and 0.5 to *total.
void launch_atomic_count(unsigned* count, float* total, int blocks, hipStream_t stream);
// Reverses each 128-element row in place through dynamic shared memory.
void launch_reverse_rows(float* data, int rows, hipStream_t stream);
// out[linear thread id] = dot4_i8(a[i], b[i], i) for n packed int8x4 pairs.
void launch_dot4(const int* a, const int* b, int* out, int n, hipStream_t stream);

}  // namespace parvelin::gpu::selfcheck
