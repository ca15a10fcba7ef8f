#include "gpu/device_math.h"
#include "test_kernels.h"

namespace parvelin::gpu::testing {
namespace {

__global__ void kernel_shuffle(int kind, int operand, int width, const int* in, int* out) {
  const int i = static_cast<int>(threadIdx.x);
  const int v = in[i];
  int r = 0;
  switch (kind) {
    case 0:
      r = __shfl(v, operand, width);
      break;
    case 1:
      r = __shfl_xor(v, operand, width);
      break;
    case 2:
      r = __shfl_up(v, static_cast<unsigned>(operand), width);
      break;
    default:
      r = __shfl_down(v, static_cast<unsigned>(operand), width);
      break;
  }
  out[i] = r;
}

__global__ void kernel_vote(const int* in, unsigned long long* masks, int* any, int* all) {
  const int i = static_cast<int>(threadIdx.x);
  const unsigned long long mask = __ballot(in[i] != 0);
  const int some = __any(in[i] != 0);
  const int every = __all(in[i] != 0);
  if (i % 32 == 0) {
    masks[i / 32] = mask;
    any[i / 32] = some;
    all[i / 32] = every;
  }
}

__global__ void kernel_block_sum(const float* in, float* out) {
  __shared__ float partial[1024];
  const unsigned t = threadIdx.x;
  partial[t] = in[blockIdx.x * blockDim.x + t];
  __syncthreads();
  for (unsigned stride = blockDim.x / 2; stride > 0; stride /= 2) {
    if (t < stride) partial[t] += partial[t + stride];
    __syncthreads();
  }
  if (t == 0) out[blockIdx.x] = partial[0];
}

__global__ void kernel_wave_reductions(const float* in, float* sums, float* maxima) {
  const float v = in[blockIdx.x * 32 + threadIdx.x];
  const float sum = wave_reduce_sum(v);
  const float maximum = wave_reduce_max(v);
  if (threadIdx.x == 0) {
    sums[blockIdx.x] = sum;
    maxima[blockIdx.x] = maximum;
  }
}

__global__ void kernel_reduction_forms(const float* in, float* sum_helper, float* sum_shuffles,
                                       float* max_helper, float* max_shuffles) {
  const unsigned t = threadIdx.x;
  const float v = in[t];
  float sum = v;
  float maximum = v;
  for (int offset = 16; offset > 0; offset >>= 1) {
    sum += __shfl_xor(sum, offset, 32);
    maximum = fmaxf(maximum, __shfl_xor(maximum, offset, 32));
  }
  sum_helper[t] = wave_reduce_sum(v);
  sum_shuffles[t] = sum;
  max_helper[t] = wave_reduce_max(v);
  max_shuffles[t] = maximum;
}

__global__ void kernel_barrier_votes(const int* in, int* out) {
  const unsigned t = threadIdx.x;
  const int vote = __ldg(in + t) != 0;
  const int count = __syncthreads_count(vote);
  const int every = __syncthreads_and(vote);
  const int some = __syncthreads_or(vote);
  out[3 * t] = count;
  out[3 * t + 1] = every;
  out[3 * t + 2] = some;
}

__global__ void kernel_atomics(AtomicTotals* totals) {
  const int id = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
  atomicAdd(&totals->count, 1u);
  atomicAdd(&totals->sum, 0.25f);
  atomicMax(&totals->maximum, id);
  atomicMin(&totals->minimum, id);
  atomicAdd(&totals->wide, static_cast<unsigned long long>(id) << 20);
  // Start from a guess: a failed exchange returns the current count. A plain read of the count
  // would race with the other threads' exchanges.
  unsigned seen = 0;
  while (true) {
    const unsigned previous = atomicCAS(&totals->cas_count, seen, seen + 1);
    if (previous == seen) break;
    seen = previous;
  }
  if (id == 0) atomicExch(&totals->exchanged, 42);
}

__global__ void kernel_reverse(float* data, int width) {
  HIP_DYNAMIC_SHARED(float, row)
  const int t = static_cast<int>(threadIdx.x);
  float* base = data + static_cast<size_t>(blockIdx.x) * width;
  row[t] = base[t];
  __syncthreads();
  base[t] = row[width - 1 - t];
}

__global__ void kernel_coordinates(unsigned* out) {
  const unsigned block = (blockIdx.z * gridDim.y + blockIdx.y) * gridDim.x + blockIdx.x;
  const unsigned thread = (threadIdx.z * blockDim.y + threadIdx.y) * blockDim.x + threadIdx.x;
  unsigned* slot =
      out + (static_cast<size_t>(block) * blockDim.x * blockDim.y * blockDim.z + thread) * 12;
  slot[0] = blockIdx.x;
  slot[1] = blockIdx.y;
  slot[2] = blockIdx.z;
  slot[3] = threadIdx.x;
  slot[4] = threadIdx.y;
  slot[5] = threadIdx.z;
  slot[6] = gridDim.x;
  slot[7] = gridDim.y;
  slot[8] = gridDim.z;
  slot[9] = blockDim.x;
  slot[10] = blockDim.y;
  slot[11] = blockDim.z;
}

// Each block writes its own row of |out|, so blocks on different workers never share a word.
__global__ void kernel_first_wave_sum(const float* in, float* out) {
  const unsigned t = threadIdx.x;
  out += blockIdx.x * blockDim.x;
  if (t < 32) {
    const float sum = wave_reduce_sum(in[t]);
    if (t == 0) out[0] = sum;
  } else {
    out[t] = 2.0f * in[t];
  }
}

__global__ void kernel_deep_stack(int* out, int ints) {
  __syncthreads();
  volatile int local[48 * 1024];  // 192 KiB: near the per-thread stack limit
  for (int i = 0; i < ints; ++i) local[i] = i;
  out[threadIdx.x] = local[ints - 1];
}

__global__ void kernel_empty() {}

template <int N>
__global__ void kernel_empty_n() {}

__global__ void kernel_partial_barrier(int* out, int active) {
  if (static_cast<int>(threadIdx.x) < active) __syncthreads();
  out[threadIdx.x] = 1;
}

__global__ void kernel_partial_shuffle(int* out, int active) {
  int v = static_cast<int>(threadIdx.x);
  if (static_cast<int>(threadIdx.x % 32) < active) v = __shfl_xor(v, 1, 32);
  out[threadIdx.x] = v;
}

__global__ void kernel_split_barriers(int* out) {
  if (threadIdx.x < blockDim.x / 2) {
    out[threadIdx.x] = 1;
    __syncthreads();
  } else {
    out[threadIdx.x] = 2;
    __syncthreads();
  }
}

__global__ void kernel_shuffle_width(int* out, int width) {
  out[threadIdx.x] = __shfl_xor(static_cast<int>(threadIdx.x), 1, width);
}

__global__ void kernel_dot4(const int* a, const int* b, const int* acc, int* out, int n) {
  const int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
  if (i < n) out[i] = dot4_i8(a[i], b[i], acc[i]);
}

__global__ void kernel_float16_round_trip(const float* in, uint16_t* halves, float* half_back,
                                          uint16_t* bf16s, float* bf16_back, int n) {
  const int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
  if (i >= n) return;
  halves[i] = float_to_half_bits(in[i]);
  half_back[i] = half_bits_to_float(halves[i]);
  bf16s[i] = float_to_bf16_bits(in[i]);
  bf16_back[i] = bf16_bits_to_float(bf16s[i]);
}

}  // namespace

void launch_shuffle(ShuffleKind kind, int operand, int width, const int* in, int* out, int threads,
                    hipStream_t stream) {
  hipLaunchKernelGGL(kernel_shuffle, dim3(1), dim3(threads), 0, stream, static_cast<int>(kind),
                     operand, width, in, out);
}

void launch_vote(const int* in, unsigned long long* masks, int* any, int* all, int threads,
                 hipStream_t stream) {
  hipLaunchKernelGGL(kernel_vote, dim3(1), dim3(threads), 0, stream, in, masks, any, all);
}

void launch_block_sum(const float* in, float* out, int blocks, int threads, hipStream_t stream) {
  hipLaunchKernelGGL(kernel_block_sum, dim3(blocks), dim3(threads), 0, stream, in, out);
}

void launch_wave_reductions(const float* in, float* sums, float* maxima, int rows,
                            hipStream_t stream) {
  hipLaunchKernelGGL(kernel_wave_reductions, dim3(rows), dim3(32), 0, stream, in, sums, maxima);
}

void launch_reduction_forms(const float* in, float* sum_helper, float* sum_shuffles,
                            float* max_helper, float* max_shuffles, int threads,
                            hipStream_t stream) {
  hipLaunchKernelGGL(kernel_reduction_forms, dim3(1), dim3(threads), 0, stream, in, sum_helper,
                     sum_shuffles, max_helper, max_shuffles);
}

void launch_barrier_votes(const int* in, int* out, int threads, hipStream_t stream) {
  hipLaunchKernelGGL(kernel_barrier_votes, dim3(1), dim3(threads), 0, stream, in, out);
}

void launch_atomics(AtomicTotals* totals, int blocks, int threads, hipStream_t stream) {
  hipLaunchKernelGGL(kernel_atomics, dim3(blocks), dim3(threads), 0, stream, totals);
}

void launch_reverse(float* data, int rows, int width, hipStream_t stream) {
  hipLaunchKernelGGL(kernel_reverse, dim3(rows), dim3(width), width * sizeof(float), stream, data,
                     width);
}

void launch_coordinates(unsigned* out, dim3 grid, dim3 block, hipStream_t stream) {
  hipLaunchKernelGGL(kernel_coordinates, grid, block, 0, stream, out);
}

void launch_first_wave_sum(const float* in, float* out, int threads, hipStream_t stream) {
  hipLaunchKernelGGL(kernel_first_wave_sum, dim3(3), dim3(threads), 0, stream, in, out);
}

void launch_deep_stack(int* out, int ints, hipStream_t stream) {
  hipLaunchKernelGGL(kernel_deep_stack, dim3(1), dim3(2), 0, stream, out, ints);
}

void launch_empty(dim3 grid, dim3 block, size_t dynamic_shared_bytes, hipStream_t stream) {
  hipLaunchKernelGGL(kernel_empty, grid, block, dynamic_shared_bytes, stream);
}

void launch_empty_template(dim3 grid, dim3 block, hipStream_t stream) {
  hipLaunchKernelGGL((kernel_empty_n<4>), grid, block, 0, stream);
}

void launch_partial_barrier(int* out, int threads, int active, hipStream_t stream) {
  hipLaunchKernelGGL(kernel_partial_barrier, dim3(1), dim3(threads), 0, stream, out, active);
}

void launch_partial_shuffle(int* out, int threads, int active, hipStream_t stream) {
  hipLaunchKernelGGL(kernel_partial_shuffle, dim3(1), dim3(threads), 0, stream, out, active);
}

void launch_split_barriers(int* out, int threads, hipStream_t stream) {
  hipLaunchKernelGGL(kernel_split_barriers, dim3(1), dim3(threads), 0, stream, out);
}

void launch_shuffle_width(int* out, int width, hipStream_t stream) {
  hipLaunchKernelGGL(kernel_shuffle_width, dim3(1), dim3(64), 0, stream, out, width);
}

void launch_dot4(const int* a, const int* b, const int* acc, int* out, int n, hipStream_t stream) {
  hipLaunchKernelGGL(kernel_dot4, dim3((n + 127) / 128), dim3(128), 0, stream, a, b, acc, out, n);
}

void launch_float16_round_trip(const float* in, uint16_t* halves, float* half_back, uint16_t* bf16s,
                               float* bf16_back, int n, hipStream_t stream) {
  hipLaunchKernelGGL(kernel_float16_round_trip, dim3((n + 255) / 256), dim3(256), 0, stream, in,
                     halves, half_back, bf16s, bf16_back, n);
}

}  // namespace parvelin::gpu::testing
