// Kernels of the emulated-device tests, written in plain HIP style, and their launchers.
// Pointers are device memory; every launcher queues one launch on `stream`.
#pragma once

#include <cstdint>

#include "gpu/hip.h"

namespace parvelin::gpu::testing {

enum class ShuffleKind : int { Shfl = 0, Xor = 1, Up = 2, Down = 3 };

// out[i] = the shuffle of in[i] with `operand` and `width`, one block of `threads`.
void launch_shuffle(ShuffleKind kind, int operand, int width, const int* in, int* out, int threads,
                    hipStream_t stream);
// Per wave w: masks[w] = __ballot(in[i] != 0), any[w] = __any(..), all[w] = __all(..).
void launch_vote(const int* in, unsigned long long* masks, int* any, int* all, int threads,
                 hipStream_t stream);
// out[b] = sum of in[b * threads .. + threads) through shared memory and barriers.
void launch_block_sum(const float* in, float* out, int blocks, int threads, hipStream_t stream);
// out[row] = wave_reduce_sum and wave_reduce_max of the row's 32 values, one wave per row.
void launch_wave_reductions(const float* in, float* sums, float* maxima, int rows,
                            hipStream_t stream);

// For each thread: the wave reductions through the helpers and through explicit xor-butterfly
// shuffles (sum_helper, sum_shuffles, max_helper, max_shuffles), one block of `threads`.
void launch_reduction_forms(const float* in, float* sum_helper, float* sum_shuffles,
                            float* max_helper, float* max_shuffles, int threads,
                            hipStream_t stream);

// One block of `threads`; thread t votes in[t] != 0 and writes the block's
// __syncthreads_count, __syncthreads_and and __syncthreads_or to out[3 t .. 3 t + 2].
void launch_barrier_votes(const int* in, int* out, int threads, hipStream_t stream);

struct AtomicTotals {
  unsigned count;
  float sum;
  int maximum;
  int minimum;
  unsigned long long wide;
  unsigned cas_count;
  int exchanged;
};
// Every thread of blocks x threads updates `totals` with its global index.
void launch_atomics(AtomicTotals* totals, int blocks, int threads, hipStream_t stream);

// Reverses `rows` rows of `width` floats through `width` floats of dynamic shared memory.
void launch_reverse(float* data, int rows, int width, hipStream_t stream);
// Writes each thread's (blockIdx, threadIdx, gridDim, blockDim) to out[global linear id * 12].
void launch_coordinates(unsigned* out, dim3 grid, dim3 block, hipStream_t stream);
// In each of three blocks of `threads` (> 32), with row = out + block * threads: wave 0 writes
// the sum of in[0..32) to row[0] through a shuffle reduction; every later thread i writes
// 2 * in[i] to row[i] and never waits.
void launch_first_wave_sum(const float* in, float* out, int threads, hipStream_t stream);
// Two threads meet at a barrier, then each fills `ints` (at most 48 Ki) ints of a local array
// as large as the device compiler allows, and writes the last one to out[thread].
void launch_deep_stack(int* out, int ints, hipStream_t stream);
// Launches a kernel that does nothing, with the given geometry.
void launch_empty(dim3 grid, dim3 block, size_t dynamic_shared_bytes, hipStream_t stream);
// The same through a template kernel, to show how the launch is named.
void launch_empty_template(dim3 grid, dim3 block, hipStream_t stream);
// Only threads with threadIdx.x < active reach the barrier (a fault when active < threads).
void launch_partial_barrier(int* out, int threads, int active, hipStream_t stream);
// Only lanes below `active` of each wave reach a shuffle.
void launch_partial_shuffle(int* out, int threads, int active, hipStream_t stream);
// Half the block waits at one barrier, half at another.
void launch_split_barriers(int* out, int threads, hipStream_t stream);
// A shuffle with an invalid width.
void launch_shuffle_width(int* out, int width, hipStream_t stream);
// out[i] = dot4_i8(a[i], b[i], acc[i]).
void launch_dot4(const int* a, const int* b, const int* acc, int* out, int n, hipStream_t stream);
// halves[i] = float_to_half_bits(in[i]); back[i] = half_bits_to_float(halves[i]); the same
// for bf16.
void launch_float16_round_trip(const float* in, uint16_t* halves, float* half_back, uint16_t* bf16s,
                               float* bf16_back, int n, hipStream_t stream);

}  // namespace parvelin::gpu::testing
