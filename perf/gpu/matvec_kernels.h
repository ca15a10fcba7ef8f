// The matrix-vector kernel of the emulator benchmark, written the way the kernel catalog writes
// them: one 32-lane wave per output row, a strided dot product per lane, a shuffle reduction.
#pragma once

#include "gpu/hip.h"

namespace parvelin::gpu::bench {

// y[r] = sum over c of a[r * cols + c] * x[c].
void launch_matvec_wave_per_row(const float* a, const float* x, float* y, int rows, int cols,
                                hipStream_t stream);
// The same product with one thread per row and no collective at all.
void launch_matvec_thread_per_row(const float* a, const float* x, float* y, int rows, int cols,
                                  hipStream_t stream);

}  // namespace parvelin::gpu::bench

namespace parvelin::gpu::bench {

// Each thread of `blocks` x 256 runs `rounds` explicit xor shuffles and writes the result.
void launch_shuffle_rounds(float* out, int blocks, int rounds, hipStream_t stream);
// The same with one block barrier per round instead of the shuffle.
void launch_barrier_rounds(float* out, int blocks, int rounds, hipStream_t stream);

// A kernel that does nothing, launched as `blocks` blocks of `threads`.
void launch_empty(int blocks, int threads, hipStream_t stream);

}  // namespace parvelin::gpu::bench
