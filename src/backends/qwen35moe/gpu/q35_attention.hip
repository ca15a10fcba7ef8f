// Full-attention kernels: query/key preparation with the cache write, decode attention (grouped,
// split by chunks of 32 keys with a separate or last-arriving merge) and batched prefill
// attention. Query head h uses key/value head h / 8; heads are 256 wide; scores are scaled by
// 1/16. Caches hold 512 values per row, F16 bits or f32 by template flag.
#include "backends/qwen35moe/gpu/q35_device.h"
#include "backends/qwen35moe/gpu/q35_kernels.h"
#include "backends/qwen35moe/gpu/q35_launch.h"
#include "gpu/kernel_registry.h"

namespace parvelin::qwen35moe {

namespace {

constexpr int kQueryHeads = 16;
constexpr int kKvHeads = 2;
constexpr int kHeadDim = 256;
constexpr int kKvWidth = kKvHeads * kHeadDim;  // 512
constexpr int kQueriesPerKv = kQueryHeads / kKvHeads;
constexpr int kChunkKeys = 32;
constexpr int kPerLane = kHeadDim / kWave;  // 8 dimensions per lane: lane + 32 j
constexpr float kScale = 0.0625f;
constexpr float kNormEps = 1e-6f;
constexpr int kRotaryDims = 64;
constexpr float kRotaryBase = 10000000.0f;

template <bool kF16>
__device__ __forceinline__ float cache_value(const void* cache, int64_t index) {
  if (kF16) return half_bits_to_float(static_cast<const uint16_t*>(cache)[index]);
  return static_cast<const float*>(cache)[index];
}

template <bool kF16>
__device__ __forceinline__ void store_cache(void* cache, int64_t index, float value) {
  if (kF16) {
    static_cast<uint16_t*>(cache)[index] = float_to_half_bits(value);
  } else {
    static_cast<float*>(cache)[index] = value;
  }
}

// RMSNorm x weight of the 256 values of `head` (one per thread), then the NeoX rotation of the
// first 64 dimensions (i paired with i + 32) at `position`. Returns this thread's value.
__device__ __forceinline__ float norm_rotate(const float* head, const float* weight, int position,
                                             float* row, float* partial) {
  const int d = threadIdx.x;
  const float value = head[d];
  const float total = block_sum(value * value, partial);
  row[d] = value / sqrtf(total / static_cast<float>(kHeadDim) + kNormEps) * weight[d];
  __syncthreads();
  float out = row[d];
  if (d < kRotaryDims) {
    const int i = d % (kRotaryDims / 2);
    const float inverse_frequency =
        powf(kRotaryBase, -2.0f * static_cast<float>(i) / static_cast<float>(kRotaryDims));
    const float angle = static_cast<float>(position) * inverse_frequency;
    const float c = cosf(angle);
    const float s = sinf(angle);
    out = d < kRotaryDims / 2 ? row[d] * c - row[d + kRotaryDims / 2] * s
                              : row[d] * c + row[d - kRotaryDims / 2] * s;
  }
  return out;
}

// q . key row `p` of kv head `kv` by one wave (lane holds q[lane + 32 j]).
template <bool kF16>
__device__ __forceinline__ float wave_score(const float q[kPerLane], const void* keys, int64_t p,
                                            int kv) {
  const int64_t at = p * kKvWidth + kv * kHeadDim + wave_lane();
  float dot = 0.0f;
  for (int j = 0; j < kPerLane; ++j) dot += q[j] * cache_value<kF16>(keys, at + kWave * j);
  return wave_reduce_sum(dot) * kScale;
}

// Online softmax over keys first .. last (inclusive) for one query held by a wave; leaves the
// running maximum, sum and weighted value sums (lane + 32 j) in the out parameters.
template <bool kF16>
__device__ __forceinline__ void wave_attend(const float q[kPerLane], const void* keys,
                                            const void* values, int kv, int64_t first, int64_t last,
                                            float& maximum, float& sum, float acc[kPerLane]) {
  maximum = -INFINITY;
  sum = 0.0f;
  for (int j = 0; j < kPerLane; ++j) acc[j] = 0.0f;
  for (int64_t p = first; p <= last; ++p) {
    const float score = wave_score<kF16>(q, keys, p, kv);
    const float next = fmaxf(maximum, score);
    const float rescale = expf(maximum - next);
    const float weight = expf(score - next);
    sum = sum * rescale + weight;
    const int64_t at = p * kKvWidth + kv * kHeadDim + wave_lane();
    for (int j = 0; j < kPerLane; ++j) {
      acc[j] = acc[j] * rescale + weight * cache_value<kF16>(values, at + kWave * j);
    }
    maximum = next;
  }
}

__device__ __forceinline__ void load_query(const float* q, float out[kPerLane]) {
  for (int j = 0; j < kPerLane; ++j) out[j] = q[wave_lane() + kWave * j];
}

__device__ __forceinline__ float* partial_of(float* partials, int head, int chunk, int stride) {
  return partials + (static_cast<int64_t>(head) * stride + chunk) * kPartialFloats;
}

// Each wave of the block takes heads first_head + w, + 8, ... below first_head + heads and writes
// the chunk's partial of each.
template <bool kF16>
__device__ __forceinline__ void split_chunk(const float* q, const void* keys, const void* values,
                                            float* partials, int first_head, int heads, int keys_n,
                                            int chunk, int stride) {
  const int64_t first = static_cast<int64_t>(chunk) * kChunkKeys;
  const int64_t last_key = static_cast<int64_t>(keys_n) - 1;
  const int64_t last = first + kChunkKeys - 1 < last_key ? first + kChunkKeys - 1 : last_key;
  const int waves = blockDim.x / kWave;
  for (int h = first_head + flat_wave(); h < first_head + heads; h += waves) {
    float query[kPerLane];
    load_query(q + h * kHeadDim, query);
    float maximum, sum, acc[kPerLane];
    wave_attend<kF16>(query, keys, values, h / kQueriesPerKv, first, last, maximum, sum, acc);
    float* out = partial_of(partials, h, chunk, stride);
    for (int j = 0; j < kPerLane; ++j) out[wave_lane() + kWave * j] = acc[j];
    if (wave_lane() == 0) {
      out[kHeadDim] = maximum;
      out[kHeadDim + 1] = sum;
    }
  }
}

// Merges the chunks of head h (thread d holds dimension d), writes the ungated output when asked
// and the gated Q8 output.
__device__ __forceinline__ void merge_head(const float* partials, int h, int chunks, int stride,
                                           const float* gate, float* out, int8_t* q8,
                                           float* scales) {
  const int d = threadIdx.x;
  float maximum = -INFINITY;
  for (int c = 0; c < chunks; ++c) {
    maximum = fmaxf(maximum, partial_of(const_cast<float*>(partials), h, c, stride)[kHeadDim]);
  }
  float sum = 0.0f;
  float acc = 0.0f;
  for (int c = 0; c < chunks; ++c) {
    const float* p = partial_of(const_cast<float*>(partials), h, c, stride);
    const float factor = expf(p[kHeadDim] - maximum);
    sum += p[kHeadDim + 1] * factor;
    acc += p[d] * factor;
  }
  const float value = acc / sum;
  const int64_t at = static_cast<int64_t>(h) * kHeadDim + d;
  if (out != nullptr) out[at] = value;
  quantize_q8_wave(value * sigmoid(gate[at]), q8, scales, at - wave_lane());
}

}  // namespace

template <bool kF16>
__global__ void q35_kernel_prepare_full_attention(const float* query_and_gate, const float* k,
                                                  const float* v, const float* q_norm,
                                                  const float* k_norm, float* q_out,
                                                  float* gate_out, void* key_cache,
                                                  void* value_cache, int position, int capacity) {
  __shared__ float row[kHeadDim];
  __shared__ float partial[kHeadDim / kWave];
  const int head = blockIdx.x;
  const int d = threadIdx.x;
  if (head < kQueryHeads) {
    const float* source = query_and_gate + head * 2 * kHeadDim;
    q_out[head * kHeadDim + d] = norm_rotate(source, q_norm, position, row, partial);
    gate_out[head * kHeadDim + d] = source[kHeadDim + d];
    return;
  }
  const int kv = head - kQueryHeads;
  const float rotated = norm_rotate(k + kv * kHeadDim, k_norm, position, row, partial);
  if (position < 0 || position >= capacity) return;
  const int64_t at = static_cast<int64_t>(position) * kKvWidth + kv * kHeadDim + d;
  store_cache<kF16>(key_cache, at, rotated);
  store_cache<kF16>(value_cache, at, v[kv * kHeadDim + d]);
}

__global__ void q35_kernel_gqa_grouped_f16(float* out, const float* q, const uint16_t* key_cache,
                                           const uint16_t* value_cache, int position) {
  const int kv = blockIdx.x;
  const int h = kv * kQueriesPerKv + threadIdx.y;
  float query[kPerLane];
  load_query(q + h * kHeadDim, query);
  float maximum, sum, acc[kPerLane];
  wave_attend<true>(query, key_cache, value_cache, kv, 0, position, maximum, sum, acc);
  for (int j = 0; j < kPerLane; ++j) out[h * kHeadDim + wave_lane() + kWave * j] = acc[j] / sum;
}

template <int kGroup, bool kF16>
__global__ void __launch_bounds__(256)
    q35_kernel_gqa_split(const float* q, const void* key_cache, const void* value_cache,
                         float* partials, int keys, int partial_stride) {
  split_chunk<kF16>(q, key_cache, value_cache, partials, kGroup * blockIdx.y, kGroup, keys,
                    blockIdx.x, partial_stride);
}

__global__ void __launch_bounds__(256)
    q35_kernel_gqa_split_reduce_f32(float* out, const float* partials, const float* gate,
                                    int8_t* q8, float* scales, int chunks, int partial_stride) {
  merge_head(partials, blockIdx.x, chunks, partial_stride, gate, out, q8, scales);
}

// Publishing a chunk: its partials are made visible device-wide before the group's counter
// moves, so the block that completes the count reads every chunk.
template <int kGroup, bool kF16>
__global__ void __launch_bounds__(256)
    q35_kernel_gqa_split_last_arriver(float* out, const float* q, const void* key_cache,
                                      const void* value_cache, const float* gate, float* partials,
                                      int8_t* q8, float* scales, unsigned int* counters, int keys,
                                      int chunks, int partial_stride) {
  __shared__ int is_last;
  const int group = blockIdx.y;
  split_chunk<kF16>(q, key_cache, value_cache, partials, kGroup * group, kGroup, keys, blockIdx.x,
                    partial_stride);
  __threadfence();
  __syncthreads();
  if (threadIdx.x == 0) {
    const unsigned int done = atomicAdd(&counters[group], 1u) + 1u;
    is_last = done == static_cast<unsigned int>(chunks) ? 1 : 0;
  }
  __syncthreads();
  if (is_last == 0) return;
  __threadfence();
  for (int h = kGroup * group; h < kGroup * (group + 1); ++h) {
    merge_head(partials, h, chunks, partial_stride, gate, out, q8, scales);
  }
  if (threadIdx.x == 0) atomicExch(&counters[group], 0u);
}

template <bool kF16Source>
__global__ void __launch_bounds__(256)
    q35_kernel_gqa_prefill_wave32_d256(float* out, const float* q, const void* key_source,
                                       const void* value_source, int position, int n,
                                       int source_rows) {
  const int h = blockIdx.x;
  const int t = blockIdx.y * blockDim.y + threadIdx.y;
  if (t >= n) return;
  const int64_t at = static_cast<int64_t>(t) * kQueryHeads * kHeadDim + h * kHeadDim;
  float query[kPerLane];
  load_query(q + at, query);
  const int64_t causal = static_cast<int64_t>(position) + t;
  const int64_t last = causal < source_rows ? causal : static_cast<int64_t>(source_rows) - 1;
  float maximum, sum, acc[kPerLane];
  wave_attend<kF16Source>(query, key_source, value_source, h / kQueriesPerKv, 0, last, maximum, sum,
                          acc);
  for (int j = 0; j < kPerLane; ++j) out[at + wave_lane() + kWave * j] = acc[j] / sum;
}

template <bool kF16>
hipError_t launch_q35_kernel_prepare_full_attention(dim3 grid, dim3 block, hipStream_t stream,
                                                    const float* query_and_gate, const float* k,
                                                    const float* v, const float* q_norm,
                                                    const float* k_norm, float* q_out,
                                                    float* gate_out, void* key_cache,
                                                    void* value_cache, int position, int capacity) {
  Q35_LAUNCH((q35_kernel_prepare_full_attention<kF16>), query_and_gate, k, v, q_norm, k_norm, q_out,
             gate_out, key_cache, value_cache, position, capacity);
}

hipError_t launch_q35_kernel_gqa_grouped_f16(dim3 grid, dim3 block, hipStream_t stream, float* out,
                                             const float* q, const uint16_t* key_cache,
                                             const uint16_t* value_cache, int position) {
  Q35_LAUNCH(q35_kernel_gqa_grouped_f16, out, q, key_cache, value_cache, position);
}

template <int kGroup, bool kF16>
hipError_t launch_q35_kernel_gqa_split(dim3 grid, dim3 block, hipStream_t stream, const float* q,
                                       const void* key_cache, const void* value_cache,
                                       float* partials, int keys, int partial_stride) {
  Q35_LAUNCH((q35_kernel_gqa_split<kGroup, kF16>), q, key_cache, value_cache, partials, keys,
             partial_stride);
}

hipError_t launch_q35_kernel_gqa_split_reduce_f32(dim3 grid, dim3 block, hipStream_t stream,
                                                  float* out, const float* partials,
                                                  const float* gate, int8_t* q8, float* scales,
                                                  int chunks, int partial_stride) {
  Q35_LAUNCH(q35_kernel_gqa_split_reduce_f32, out, partials, gate, q8, scales, chunks,
             partial_stride);
}

template <int kGroup, bool kF16>
hipError_t launch_q35_kernel_gqa_split_last_arriver(dim3 grid, dim3 block, hipStream_t stream,
                                                    float* out, const float* q,
                                                    const void* key_cache, const void* value_cache,
                                                    const float* gate, float* partials, int8_t* q8,
                                                    float* scales, unsigned int* counters, int keys,
                                                    int chunks, int partial_stride) {
  Q35_LAUNCH((q35_kernel_gqa_split_last_arriver<kGroup, kF16>), out, q, key_cache, value_cache,
             gate, partials, q8, scales, counters, keys, chunks, partial_stride);
}

template <bool kF16Source>
hipError_t launch_q35_kernel_gqa_prefill_wave32_d256(dim3 grid, dim3 block, hipStream_t stream,
                                                     float* out, const float* q,
                                                     const void* key_source,
                                                     const void* value_source, int position, int n,
                                                     int source_rows) {
  Q35_LAUNCH((q35_kernel_gqa_prefill_wave32_d256<kF16Source>), out, q, key_source, value_source,
             position, n, source_rows);
}

#define Q35_PREPARE(f16)                                                               \
  template hipError_t launch_q35_kernel_prepare_full_attention<f16>(                   \
      dim3, dim3, hipStream_t, const float*, const float*, const float*, const float*, \
      const float*, float*, float*, void*, void*, int, int);                           \
  template hipError_t launch_q35_kernel_gqa_prefill_wave32_d256<f16>(                  \
      dim3, dim3, hipStream_t, float*, const float*, const void*, const void*, int, int, int);
#define Q35_SPLIT(group, f16)                                  \
  template hipError_t launch_q35_kernel_gqa_split<group, f16>( \
      dim3, dim3, hipStream_t, const float*, const void*, const void*, float*, int, int);
#define Q35_LAST(group, f16)                                                                 \
  template hipError_t launch_q35_kernel_gqa_split_last_arriver<group, f16>(                  \
      dim3, dim3, hipStream_t, float*, const float*, const void*, const void*, const float*, \
      float*, int8_t*, float*, unsigned int*, int, int, int);
Q35_PREPARE(true)
Q35_PREPARE(false)
Q35_SPLIT(4, true)
Q35_SPLIT(4, false)
Q35_SPLIT(8, true)
Q35_SPLIT(8, false)
Q35_LAST(1, true)
Q35_LAST(1, false)
Q35_LAST(2, true)
Q35_LAST(2, false)
#undef Q35_PREPARE
#undef Q35_SPLIT
#undef Q35_LAST

PARVELIN_REGISTER_KERNEL_AS("q35_kernel_prepare_full_attention<true>",
                            q35_kernel_prepare_full_attention<true>);
PARVELIN_REGISTER_KERNEL_AS("q35_kernel_prepare_full_attention<false>",
                            q35_kernel_prepare_full_attention<false>);
PARVELIN_REGISTER_KERNEL(q35_kernel_gqa_grouped_f16);
PARVELIN_REGISTER_KERNEL_AS("q35_kernel_gqa_split<4, true>", q35_kernel_gqa_split<4, true>);
PARVELIN_REGISTER_KERNEL_AS("q35_kernel_gqa_split<4, false>", q35_kernel_gqa_split<4, false>);
PARVELIN_REGISTER_KERNEL_AS("q35_kernel_gqa_split<8, true>", q35_kernel_gqa_split<8, true>);
PARVELIN_REGISTER_KERNEL_AS("q35_kernel_gqa_split<8, false>", q35_kernel_gqa_split<8, false>);
PARVELIN_REGISTER_KERNEL(q35_kernel_gqa_split_reduce_f32);
PARVELIN_REGISTER_KERNEL_AS("q35_kernel_gqa_split_last_arriver<1, true>",
                            q35_kernel_gqa_split_last_arriver<1, true>);
PARVELIN_REGISTER_KERNEL_AS("q35_kernel_gqa_split_last_arriver<1, false>",
                            q35_kernel_gqa_split_last_arriver<1, false>);
PARVELIN_REGISTER_KERNEL_AS("q35_kernel_gqa_split_last_arriver<2, true>",
                            q35_kernel_gqa_split_last_arriver<2, true>);
PARVELIN_REGISTER_KERNEL_AS("q35_kernel_gqa_split_last_arriver<2, false>",
                            q35_kernel_gqa_split_last_arriver<2, false>);
PARVELIN_REGISTER_KERNEL_AS("q35_kernel_gqa_prefill_wave32_d256<true>",
                            q35_kernel_gqa_prefill_wave32_d256<true>);
PARVELIN_REGISTER_KERNEL_AS("q35_kernel_gqa_prefill_wave32_d256<false>",
                            q35_kernel_gqa_prefill_wave32_d256<false>);

}  // namespace parvelin::qwen35moe
