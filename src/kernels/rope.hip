// Rotary embedding kernels: one thread per pair. The single and tail forms run one block per
// vector with rope_dim / 2 threads; the plain batch form flattens every pair of the batch into
// blocks of 256 so that small rope dimensions still fill whole blocks.
#include "gpu/hip.h"
#include "gpu/kernel_registry.h"
#include "kernels/launch_check.h"
#include "kernels/rope.h"
#include "kernels/rope_layout.h"

namespace parvelin::kernels {

namespace {

__device__ __forceinline__ void rotate_plain(float* span, int pair, int rope_dim, int position,
                                             float base, RopePairing pairing) {
  const RopePairOffsets at = rope_pair_offsets(pair, rope_dim, pairing);
  const float theta = static_cast<float>(position) *
                      powf(base, -2.0f * static_cast<float>(pair) / static_cast<float>(rope_dim));
  rotate_pair(span + at.first, span + at.second, RopeAngle{theta, 1.0f}, false);
}

__device__ __forceinline__ void rotate_tail(float* vector, int head_dim, int rope_dim, int position,
                                            unsigned long long trained_context, float base,
                                            float freq_scale, float ext_factor, float mag_factor,
                                            float beta_fast, float beta_slow, int inverse) {
  const int pair = static_cast<int>(threadIdx.x);
  if (pair >= rope_dim / 2) return;
  float* span = vector + (head_dim - rope_dim);
  const RopePairOffsets at = rope_pair_offsets(pair, rope_dim, kRopeTailPairing);
  const RopeAngle angle =
      yarn_angle(pair, rope_dim, static_cast<float>(position), trained_context, base, freq_scale,
                 ext_factor, mag_factor, beta_fast, beta_slow);
  rotate_pair(span + at.first, span + at.second, angle, inverse != 0);
}

}  // namespace

// mode != 0: halves pairing.
__global__ void kernel_rope_neox(float* x, int head_dim, int offset, int rope_dim, int position,
                                 float base, int mode) {
  const int pair = static_cast<int>(threadIdx.x);
  if (pair >= rope_dim / 2) return;
  float* span = x + static_cast<int64_t>(blockIdx.x) * head_dim + offset;
  rotate_plain(span, pair, rope_dim, position, base,
               mode != 0 ? RopePairing::Halves : RopePairing::Adjacent);
}

// mode == 0: halves pairing (the opposite sense of kernel_rope_neox).
__global__ void kernel_rope_neox_batch(float* x, int row_stride, int vector_count, int head_dim,
                                       int offset, int rope_dim, int start_position, int tokens,
                                       float base, int mode) {
  const int64_t pairs = rope_dim / 2;
  const int64_t index = static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
  if (index >= pairs * vector_count * tokens) return;
  const int pair = static_cast<int>(index % pairs);
  const int64_t vector = (index / pairs) % vector_count;
  const int64_t token = index / (pairs * vector_count);
  float* span = x + token * row_stride + vector * head_dim + offset;
  rotate_plain(span, pair, rope_dim, start_position + static_cast<int>(token), base,
               mode == 0 ? RopePairing::Halves : RopePairing::Adjacent);
}

__global__ void kernel_rope_tail(float* x, int head_dim, int rope_dim, int position,
                                 unsigned long long trained_context, float base, float freq_scale,
                                 float ext_factor, float mag_factor, float beta_fast,
                                 float beta_slow, int inverse) {
  rotate_tail(x + static_cast<int64_t>(blockIdx.x) * head_dim, head_dim, rope_dim, position,
              trained_context, base, freq_scale, ext_factor, mag_factor, beta_fast, beta_slow,
              inverse);
}

__global__ void kernel_rope_tail_batch(float* x, int rows, int head_dim, int rope_dim,
                                       int start_position, unsigned long long trained_context,
                                       float base, float freq_scale, float ext_factor,
                                       float mag_factor, float beta_fast, float beta_slow,
                                       int inverse) {
  const int64_t vector = static_cast<int64_t>(blockIdx.y) * rows + blockIdx.x;
  rotate_tail(x + vector * head_dim, head_dim, rope_dim,
              start_position + static_cast<int>(blockIdx.y), trained_context, base, freq_scale,
              ext_factor, mag_factor, beta_fast, beta_slow, inverse);
}

__global__ void kernel_rope_tail_batch_stride(float* x, int heads, int head_dim, int rope_dim,
                                              int start_position, int position_stride,
                                              unsigned long long trained_context, float base,
                                              float freq_scale, float ext_factor, float mag_factor,
                                              float beta_fast, float beta_slow, int inverse) {
  const int64_t vector = static_cast<int64_t>(blockIdx.y) * heads + blockIdx.x;
  const int position = start_position + static_cast<int>(blockIdx.y) * position_stride;
  rotate_tail(x + vector * head_dim, head_dim, rope_dim, position, trained_context, base,
              freq_scale, ext_factor, mag_factor, beta_fast, beta_slow, inverse);
}

namespace {

dim3 one_thread_per_pair(int32_t rope_dim) { return dim3(static_cast<uint32_t>(rope_dim / 2)); }

}  // namespace

KernelResult launch_kernel_rope_neox(hipStream_t stream, float* x, int32_t vector_count,
                                     int32_t head_dim, int32_t offset, int32_t rope_dim,
                                     int32_t position, float base, int32_t mode) {
  hipLaunchKernelGGL(kernel_rope_neox, dim3(static_cast<uint32_t>(vector_count)),
                     one_thread_per_pair(rope_dim), 0, stream, x, head_dim, offset, rope_dim,
                     position, base, mode);
  return check_launch("kernel_rope_neox");
}

KernelResult launch_kernel_rope_neox_batch(hipStream_t stream, float* x, int32_t row_stride,
                                           int32_t vector_count, int32_t head_dim, int32_t offset,
                                           int32_t rope_dim, int32_t start_position, int32_t tokens,
                                           float base, int32_t mode) {
  const int64_t threads = static_cast<int64_t>(vector_count) * tokens * (rope_dim / 2);
  hipLaunchKernelGGL(kernel_rope_neox_batch, dim3(blocks_for(threads, 256)), dim3(256), 0, stream,
                     x, row_stride, vector_count, head_dim, offset, rope_dim, start_position,
                     tokens, base, mode);
  return check_launch("kernel_rope_neox_batch");
}

KernelResult launch_kernel_rope_tail(hipStream_t stream, float* x, int32_t rows, int32_t head_dim,
                                     int32_t rope_dim, int32_t position, const YarnParams& yarn,
                                     int32_t inverse) {
  hipLaunchKernelGGL(kernel_rope_tail, dim3(static_cast<uint32_t>(rows)),
                     one_thread_per_pair(rope_dim), 0, stream, x, head_dim, rope_dim, position,
                     static_cast<unsigned long long>(yarn.trained_context), yarn.base,
                     yarn.freq_scale, yarn.ext_factor, yarn.mag_factor, yarn.beta_fast,
                     yarn.beta_slow, inverse);
  return check_launch("kernel_rope_tail");
}

KernelResult launch_kernel_rope_tail_batch(hipStream_t stream, float* x, int32_t rows,
                                           int32_t head_dim, int32_t rope_dim,
                                           int32_t start_position, int32_t tokens,
                                           const YarnParams& yarn, int32_t inverse) {
  const dim3 grid(static_cast<uint32_t>(rows), static_cast<uint32_t>(tokens), 1);
  hipLaunchKernelGGL(
      kernel_rope_tail_batch, grid, one_thread_per_pair(rope_dim), 0, stream, x, rows, head_dim,
      rope_dim, start_position, static_cast<unsigned long long>(yarn.trained_context), yarn.base,
      yarn.freq_scale, yarn.ext_factor, yarn.mag_factor, yarn.beta_fast, yarn.beta_slow, inverse);
  return check_launch("kernel_rope_tail_batch");
}

KernelResult launch_kernel_rope_tail_batch_stride(hipStream_t stream, float* x, int32_t heads,
                                                  int32_t head_dim, int32_t rope_dim,
                                                  int32_t start_position, int32_t position_stride,
                                                  int32_t tokens, const YarnParams& yarn,
                                                  int32_t inverse) {
  const dim3 grid(static_cast<uint32_t>(heads), static_cast<uint32_t>(tokens), 1);
  hipLaunchKernelGGL(kernel_rope_tail_batch_stride, grid, one_thread_per_pair(rope_dim), 0, stream,
                     x, heads, head_dim, rope_dim, start_position, position_stride,
                     static_cast<unsigned long long>(yarn.trained_context), yarn.base,
                     yarn.freq_scale, yarn.ext_factor, yarn.mag_factor, yarn.beta_fast,
                     yarn.beta_slow, inverse);
  return check_launch("kernel_rope_tail_batch_stride");
}

PARVELIN_REGISTER_KERNEL(kernel_rope_neox);
PARVELIN_REGISTER_KERNEL(kernel_rope_neox_batch);
PARVELIN_REGISTER_KERNEL(kernel_rope_tail);
PARVELIN_REGISTER_KERNEL(kernel_rope_tail_batch);
PARVELIN_REGISTER_KERNEL(kernel_rope_tail_batch_stride);

}  // namespace parvelin::kernels
