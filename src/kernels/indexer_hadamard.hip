// The indexer's Hadamard/FP4 transform of 128-value rows, in place: the orthonormal
// Walsh-Hadamard transform (H x / sqrt(128)) rounded to MXFP4 values, as the published
// DeepSeek-4 indexer quantises its rotated queries and keys: each 32-value block (one wave)
// shares the smallest power-of-two scale at or above max |x| / 6, so that no value of the block
// saturates, and every value becomes the nearest E2M1 magnitude (0, 0.5, 1, 1.5, 2, 3, 4, 6)
// times that scale, ties to the even code.
#include "gpu/device_math.h"
#include "gpu/hip.h"
#include "gpu/kernel_registry.h"
#include "kernels/indexer.h"
#include "kernels/indexer_layout.h"
#include "kernels/launch_check.h"

namespace parvelin::kernels {

namespace {

constexpr int kE2m1Codes = 8;
constexpr float kE2m1Max = 6.0f;

__device__ __forceinline__ float e2m1_magnitude_of(int code) {
  return code < 4 ? 0.5f * static_cast<float>(code)
                  : static_cast<float>(code < 6 ? code - 2 : 2 * code - 8);
}

// The E2M1 value nearest to x (ties to the even code).
__device__ __forceinline__ float nearest_e2m1(float x) {
  const float magnitude = fabsf(x);
  float best = 0.0f;
  float best_distance = magnitude;
  for (int code = 1; code < kE2m1Codes; ++code) {
    const float candidate = e2m1_magnitude_of(code);
    const float distance = fabsf(magnitude - candidate);
    if (distance < best_distance || (distance == best_distance && code % 2 == 0)) {
      best = candidate;
      best_distance = distance;
    }
  }
  return x < 0.0f ? -best : best;
}

// The block scale for a largest magnitude `amax` > 0: the smallest power of two at or above
// amax / 6. A scale taken from amax's own exponent instead would clip every block whose largest
// magnitude has a mantissa above 1.5 to 6 x scale.
__device__ __forceinline__ float fp4_block_scale(float amax) {
  int exponent = 0;
  const float mantissa = frexpf(amax / kE2m1Max, &exponent);  // m x 2^exponent, 0.5 <= m < 1
  return ldexpf(1.0f, mantissa == 0.5f ? exponent - 1 : exponent);
}

}  // namespace

__global__ void kernel_indexer_hadamard_fp4(float* rows, int row_count) {
  __shared__ float buffers[2][kIndexerHeadDim];  // 1024 bytes, ping-pong between stages
  const int row = static_cast<int>(blockIdx.x);
  if (row >= row_count) return;
  const int i = static_cast<int>(threadIdx.x);
  float* values = rows + static_cast<int64_t>(row) * kIndexerHeadDim;
  buffers[0][i] = values[i];
  __syncthreads();
  int from = 0;
  for (int half = 1; half < kIndexerHeadDim; half <<= 1) {
    const float own = buffers[from][i];
    const float partner = buffers[from][i ^ half];
    buffers[1 - from][i] = (i & half) == 0 ? own + partner : partner - own;
    from = 1 - from;
    __syncthreads();
  }
  const float x = buffers[from][i] * rsqrtf(static_cast<float>(kIndexerHeadDim));
  const float amax = wave_reduce_max(fabsf(x));
  if (amax == 0.0f) {
    values[i] = 0.0f;
    return;
  }
  const float scale = fp4_block_scale(amax);
  values[i] = nearest_e2m1(x / scale) * scale;
}

KernelResult launch_kernel_indexer_hadamard_fp4(hipStream_t stream, float* rows,
                                                int32_t row_count) {
  hipLaunchKernelGGL(kernel_indexer_hadamard_fp4, dim3(static_cast<uint32_t>(row_count)),
                     dim3(kIndexerHeadDim), 0, stream, rows, row_count);
  return check_launch("kernel_indexer_hadamard_fp4");
}

PARVELIN_REGISTER_KERNEL(kernel_indexer_hadamard_fp4);

}  // namespace parvelin::kernels
