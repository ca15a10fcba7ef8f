// Indexer top-k: one 1024-thread block per token.
//
// The width-specialised kernels load the token's candidates into (score, index) slots padded to
// the sort width, sort them with a bitonic network in shared memory and keep the first k. The
// chunked kernel holds 4096 slots: the best 2048 so far and the next 2048 candidates, sorted
// together chunk after chunk. The simple kernel serves any count and any k with a radix select
// (one 8-bit digit per pass) on the scores' order-preserving bit patterns. Ties between equal
// scores go to the lower index in the sorting kernels and to any of them in the simple kernel.
#include "gpu/hip.h"
#include "gpu/kernel_registry.h"
#include "kernels/compressed_state_layout.h"
#include "kernels/indexer.h"
#include "kernels/indexer_layout.h"
#include "kernels/launch_check.h"

namespace parvelin::kernels {

namespace {

constexpr int kTopkBlock = 1024;
constexpr int kChunkedSlots = 4096;
constexpr int kChunkedKeep = 2048;

// Slot a ranks before slot b: a higher score, or an equal score and a lower index; padding
// (index -1, compared unsigned) ranks after every candidate.
__device__ __forceinline__ bool ranks_before(float score_a, int index_a, float score_b,
                                             int index_b) {
  if (score_a != score_b) return score_a > score_b;
  return static_cast<uint32_t>(index_a) < static_cast<uint32_t>(index_b);
}

// Sorts `width` slots (a power of two) into descending rank.
__device__ void bitonic_sort_descending(float* scores, int* indices, int width) {
  const int thread = static_cast<int>(threadIdx.x);
  for (int size = 2; size <= width; size <<= 1) {
    for (int stride = size / 2; stride > 0; stride >>= 1) {
      for (int pair = thread; pair < width / 2; pair += kTopkBlock) {
        const int lo = 2 * pair - (pair & (stride - 1));
        const int hi = lo + stride;
        const bool descending = (lo & size) == 0;
        const bool hi_first = ranks_before(scores[hi], indices[hi], scores[lo], indices[lo]);
        if (hi_first == descending) {
          const float s = scores[lo];
          scores[lo] = scores[hi];
          scores[hi] = s;
          const int i = indices[lo];
          indices[lo] = indices[hi];
          indices[hi] = i;
        }
      }
      __syncthreads();
    }
  }
}

// Puts candidates first .. first + count - 1 of `row` into slots from `slot`, padding up to
// `slot_end`.
__device__ __forceinline__ void load_slots(const float* row, int first, int count, float* scores,
                                           int* indices, int slot, int slot_end) {
  for (int s = slot + static_cast<int>(threadIdx.x); s < slot_end; s += kTopkBlock) {
    const int candidate = first + (s - slot);
    const bool real = s - slot < count;
    scores[s] = real ? row[candidate] : -INFINITY;
    indices[s] = real ? candidate : kIndexerEmptySlot;
  }
  __syncthreads();
}

__device__ __forceinline__ void write_first(int32_t* selected, const int* indices, int k) {
  for (int j = static_cast<int>(threadIdx.x); j < k; j += kTopkBlock) selected[j] = indices[j];
}

// The k best of row[0 .. count) written to selected[0 .. k); pads with kIndexerEmptySlot when
// count < k.
template <int kWidth>
__device__ void sorted_topk(int32_t* selected, const float* row, int count, int k) {
  __shared__ float scores[kWidth];
  __shared__ int indices[kWidth];
  load_slots(row, 0, count, scores, indices, 0, kWidth);
  bitonic_sort_descending(scores, indices, kWidth);
  write_first(selected, indices, k);
}

// The same for any count with k <= kChunkedKeep.
__device__ void chunked_topk(int32_t* selected, const float* row, int count, int k) {
  __shared__ float scores[kChunkedSlots];
  __shared__ int indices[kChunkedSlots];
  const int first = count < kChunkedSlots ? count : kChunkedSlots;
  load_slots(row, 0, first, scores, indices, 0, kChunkedSlots);
  bitonic_sort_descending(scores, indices, kChunkedSlots);
  for (int next = kChunkedSlots; next < count; next += kChunkedSlots - kChunkedKeep) {
    load_slots(row, next, count - next, scores, indices, kChunkedKeep, kChunkedSlots);
    bitonic_sort_descending(scores, indices, kChunkedSlots);
  }
  write_first(selected, indices, k);
}

// The DeepSeek-4 candidates: the compressed rows complete at the token's position.
__device__ __forceinline__ int compressed_candidates(int start_position, int token) {
  return static_cast<int>(compressed_rows_visible(start_position + token, kCompressedOverlapRatio));
}

__device__ __forceinline__ int position_candidates(int start_position, int token) {
  return start_position + token + 1;
}

// Float bits mapped so that unsigned order is float order.
__device__ __forceinline__ uint32_t order_key(float value) {
  const uint32_t bits = __float_as_uint(value);
  return (bits & 0x80000000u) != 0 ? ~bits : bits | 0x80000000u;
}

}  // namespace

__global__ void kernel_indexer_topk_simple(int32_t* selected, const float* scores, int score_count,
                                           int k) {
  constexpr int kDigitBits = 8;
  constexpr int kBins = 1 << kDigitBits;
  // 32768 bytes: the histogram and the keys of the first scores, so that the five passes over
  // a decode step's few thousand scores read shared memory.
  constexpr int kCachedKeys = (32768 - kBins * 4) / 4;
  __shared__ uint32_t histogram[kBins];
  __shared__ uint32_t cached[kCachedKeys];
  __shared__ uint32_t prefix, prefix_mask, remaining, above_written, equal_written;
  const int thread = static_cast<int>(threadIdx.x);
  const int cached_count = score_count < kCachedKeys ? score_count : kCachedKeys;
  for (int i = thread; i < cached_count; i += kTopkBlock) cached[i] = order_key(scores[i]);
  auto key_at = [&](int i) { return i < cached_count ? cached[i] : order_key(scores[i]); };
  if (thread == 0) {
    prefix = 0;
    prefix_mask = 0;
    remaining = static_cast<uint32_t>(k);
  }
  // Each pass fixes one more digit of the k-th largest key, most significant first.
  for (int shift = 32 - kDigitBits; shift >= 0; shift -= kDigitBits) {
    for (int b = thread; b < kBins; b += kTopkBlock) histogram[b] = 0;
    __syncthreads();
    const uint32_t want = prefix, mask = prefix_mask;
    for (int i = thread; i < score_count; i += kTopkBlock) {
      const uint32_t key = key_at(i);
      if ((key & mask) == want) atomicAdd(&histogram[(key >> shift) & (kBins - 1)], 1u);
    }
    __syncthreads();
    if (thread == 0) {
      uint32_t left = remaining;
      int bin = kBins - 1;
      while (bin > 0 && histogram[bin] < left) left -= histogram[bin--];
      prefix |= static_cast<uint32_t>(bin) << shift;
      prefix_mask |= static_cast<uint32_t>(kBins - 1) << shift;
      remaining = left;
    }
    __syncthreads();
  }
  // prefix is now the k-th largest key; `remaining` of the keys equal to it are taken.
  if (thread == 0) {
    above_written = 0;
    equal_written = 0;
  }
  __syncthreads();
  const uint32_t threshold = prefix, equal_quota = remaining;
  const uint32_t above_total = static_cast<uint32_t>(k) - equal_quota;
  for (int i = thread; i < score_count; i += kTopkBlock) {
    const uint32_t key = key_at(i);
    if (key > threshold) {
      selected[atomicAdd(&above_written, 1u)] = i;
    } else if (key == threshold) {
      const uint32_t slot = atomicAdd(&equal_written, 1u);
      if (slot < equal_quota) selected[above_total + slot] = i;
    }
  }
}

#define PARVELIN_POW2_TOPK(width)                                                                  \
  __global__ void kernel_indexer_topk_pow2_##width(int32_t* selected, const float* scores,         \
                                                   int score_count, int k) {                       \
    sorted_topk<width>(selected, scores, score_count, k);                                          \
  }                                                                                                \
  __global__ void kernel_indexer_topk_batch_##width(int32_t* selected, const float* scores,        \
                                                    int start_position, int score_stride, int k) { \
    const int token = static_cast<int>(blockIdx.x);                                                \
    sorted_topk<width>(selected + static_cast<int64_t>(token) * k,                                 \
                       scores + static_cast<int64_t>(token) * score_stride,                        \
                       compressed_candidates(start_position, token), k);                           \
  }                                                                                                \
  __global__ void kernel_indexer_topk_dsa_batch_##width(                                           \
      int32_t* selected, const float* scores, int start_position, int score_stride, int k) {       \
    const int token = static_cast<int>(blockIdx.x);                                                \
    sorted_topk<width>(selected + static_cast<int64_t>(token) * k,                                 \
                       scores + static_cast<int64_t>(token) * score_stride,                        \
                       position_candidates(start_position, token), k);                             \
  }

PARVELIN_POW2_TOPK(1024)
PARVELIN_POW2_TOPK(2048)
PARVELIN_POW2_TOPK(4096)

#undef PARVELIN_POW2_TOPK

__global__ void kernel_indexer_topk_dsa_batch_chunked(int32_t* selected, const float* scores,
                                                      int start_position, int score_stride, int k) {
  const int token = static_cast<int>(blockIdx.x);
  chunked_topk(selected + static_cast<int64_t>(token) * k,
               scores + static_cast<int64_t>(token) * score_stride,
               position_candidates(start_position, token), k);
}

namespace {

const dim3 kBlock(kTopkBlock);

dim3 one_block_per_token(int32_t token_count) { return dim3(static_cast<uint32_t>(token_count)); }

}  // namespace

KernelResult launch_kernel_indexer_topk_simple(hipStream_t stream, int32_t* selected,
                                               const float* scores, int32_t score_count,
                                               int32_t k) {
  hipLaunchKernelGGL(kernel_indexer_topk_simple, dim3(1), kBlock, 0, stream, selected, scores,
                     score_count, k);
  return check_launch("kernel_indexer_topk_simple");
}

#define PARVELIN_POW2_TOPK_LAUNCHERS(width)                                                      \
  KernelResult launch_kernel_indexer_topk_pow2_##width(hipStream_t stream, int32_t* selected,    \
                                                       const float* scores, int32_t score_count, \
                                                       int32_t k) {                              \
    hipLaunchKernelGGL(kernel_indexer_topk_pow2_##width, dim3(1), kBlock, 0, stream, selected,   \
                       scores, score_count, k);                                                  \
    return check_launch("kernel_indexer_topk_pow2_" #width);                                     \
  }                                                                                              \
  KernelResult launch_kernel_indexer_topk_batch_##width(                                         \
      hipStream_t stream, int32_t* selected, const float* scores, int32_t token_count,           \
      int32_t start_position, int32_t score_stride, int32_t k) {                                 \
    hipLaunchKernelGGL(kernel_indexer_topk_batch_##width, one_block_per_token(token_count),      \
                       kBlock, 0, stream, selected, scores, start_position, score_stride, k);    \
    return check_launch("kernel_indexer_topk_batch_" #width);                                    \
  }                                                                                              \
  KernelResult launch_kernel_indexer_topk_dsa_batch_##width(                                     \
      hipStream_t stream, int32_t* selected, const float* scores, int32_t token_count,           \
      int32_t start_position, int32_t score_stride, int32_t k) {                                 \
    hipLaunchKernelGGL(kernel_indexer_topk_dsa_batch_##width, one_block_per_token(token_count),  \
                       kBlock, 0, stream, selected, scores, start_position, score_stride, k);    \
    return check_launch("kernel_indexer_topk_dsa_batch_" #width);                                \
  }

PARVELIN_POW2_TOPK_LAUNCHERS(1024)
PARVELIN_POW2_TOPK_LAUNCHERS(2048)
PARVELIN_POW2_TOPK_LAUNCHERS(4096)

#undef PARVELIN_POW2_TOPK_LAUNCHERS

KernelResult launch_kernel_indexer_topk_dsa_batch_chunked(hipStream_t stream, int32_t* selected,
                                                          const float* scores, int32_t token_count,
                                                          int32_t start_position,
                                                          int32_t score_stride, int32_t k) {
  hipLaunchKernelGGL(kernel_indexer_topk_dsa_batch_chunked, one_block_per_token(token_count),
                     kBlock, 0, stream, selected, scores, start_position, score_stride, k);
  return check_launch("kernel_indexer_topk_dsa_batch_chunked");
}

PARVELIN_REGISTER_KERNEL(kernel_indexer_topk_simple);
PARVELIN_REGISTER_KERNEL(kernel_indexer_topk_dsa_batch_chunked);
PARVELIN_REGISTER_KERNEL(kernel_indexer_topk_pow2_1024);
PARVELIN_REGISTER_KERNEL(kernel_indexer_topk_pow2_2048);
PARVELIN_REGISTER_KERNEL(kernel_indexer_topk_pow2_4096);
PARVELIN_REGISTER_KERNEL(kernel_indexer_topk_batch_1024);
PARVELIN_REGISTER_KERNEL(kernel_indexer_topk_batch_2048);
PARVELIN_REGISTER_KERNEL(kernel_indexer_topk_batch_4096);
PARVELIN_REGISTER_KERNEL(kernel_indexer_topk_dsa_batch_1024);
PARVELIN_REGISTER_KERNEL(kernel_indexer_topk_dsa_batch_2048);
PARVELIN_REGISTER_KERNEL(kernel_indexer_topk_dsa_batch_4096);

}  // namespace parvelin::kernels
