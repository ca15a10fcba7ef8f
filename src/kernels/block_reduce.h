// Block-wide sum and maximum over the 256 threads of a block, through a 256-float shared array
// the kernel owns. Every thread of the block must call them; all get the result.
#pragma once

#include "gpu/hip.h"

namespace parvelin::kernels {

inline constexpr int kNormBlock = 256;

__device__ __forceinline__ float block_sum_256(float value, float* partial) {
  const int lane = static_cast<int>(threadIdx.x);
  partial[lane] = value;
  __syncthreads();
  for (int stride = kNormBlock / 2; stride > 0; stride >>= 1) {
    if (lane < stride) partial[lane] += partial[lane + stride];
    __syncthreads();
  }
  const float total = partial[0];
  __syncthreads();  // the array may be reused right after
  return total;
}

__device__ __forceinline__ float block_max_256(float value, float* partial) {
  const int lane = static_cast<int>(threadIdx.x);
  partial[lane] = value;
  __syncthreads();
  for (int stride = kNormBlock / 2; stride > 0; stride >>= 1) {
    if (lane < stride) partial[lane] = fmaxf(partial[lane], partial[lane + stride]);
    __syncthreads();
  }
  const float top = partial[0];
  __syncthreads();
  return top;
}

}  // namespace parvelin::kernels
