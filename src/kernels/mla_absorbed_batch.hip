// Batched absorbed-attention cores (a run of consecutive tokens on already absorbed queries; the
// latent sum replaces the absorbed row) and the per-head absorption projection.
#include "gpu/hip.h"
#include "gpu/kernel_registry.h"
#include "kernels/mla_absorbed.h"
#include "kernels/mla_absorbed_device.h"

namespace parvelin::kernels {

namespace {

constexpr int kFourHeads = 4;
constexpr int kAbsorbTokens = 8;

struct DenseRows {
  __device__ int operator()(int j) const { return j; }
};

struct SelectedRows {
  const int* selected;
  __device__ int operator()(int j) const { return selected[j]; }
};

// One (head, token) per block. Shared: absorbed query, rotary query, scores (up to the widest
// token's row count), a 256-float scratch. The absorbed row is read in full before the latent
// sum overwrites it.
template <class RowOf>
__device__ __forceinline__ void one_head_core(const float* query_rows, float* absorbed_rows,
                                              const float* kv_cache, int heads, int rope_dim,
                                              int query_head_dim, int nope_dim, int latent_dim,
                                              int score_capacity, int count, float scale,
                                              RowOf row_of) {
  HIP_DYNAMIC_SHARED(float, shared)
  const int head = static_cast<int>(blockIdx.x);
  const int token = static_cast<int>(blockIdx.y);
  float* absorbed = shared;
  float* q_rope = absorbed + latent_dim;
  float* scores = q_rope + rope_dim;
  float* scratch = scores + score_capacity;
  const int64_t pair = static_cast<int64_t>(token) * heads + head;
  float* absorbed_row = absorbed_rows + pair * latent_dim;
  mla::copy_to_shared(absorbed_row, absorbed, latent_dim);
  mla::copy_to_shared(query_rows + pair * query_head_dim + nope_dim, q_rope, rope_dim);
  __syncthreads();
  mla::attend_latent(absorbed, q_rope, kv_cache, latent_dim, rope_dim, count, row_of, scale, scores,
                     scratch, absorbed_row);
}

// Four heads of one token per block, so each cache row read serves four heads. Shared per head:
// absorbed query, rotary query, scores, and the softmax sum in the last of its n + 1 floats.
template <class RowOf>
__device__ __forceinline__ void four_heads_core(const float* query_rows, float* absorbed_rows,
                                                const float* kv_cache, int heads, int rope_dim,
                                                int query_head_dim, int nope_dim, int latent_dim,
                                                int n, int count, float scale, RowOf row_of) {
  HIP_DYNAMIC_SHARED(float, shared)
  const int token = static_cast<int>(blockIdx.x);
  const int first_head = static_cast<int>(blockIdx.y) * kFourHeads;
  const int region = n + 1;
  const int width = latent_dim + rope_dim;
  const int tid = static_cast<int>(threadIdx.x);
  const int64_t first_pair = static_cast<int64_t>(token) * heads + first_head;
  for (int i = tid; i < kFourHeads * width; i += kMlaBlock) {
    const int k = i / width, c = i % width;
    const int64_t pair = first_pair + k;
    shared[k * region + c] = c < latent_dim
                                 ? absorbed_rows[pair * latent_dim + c]
                                 : query_rows[pair * query_head_dim + nope_dim + c - latent_dim];
  }
  __syncthreads();
  const int lane = mla::lane_id();
  for (int j = mla::wave_id(); j < count; j += mla::wave_count()) {
    const int row = row_of(j);
    float part[kFourHeads] = {0.0f, 0.0f, 0.0f, 0.0f};
    if (row >= 0) {
      const float* cached = kv_cache + static_cast<int64_t>(row) * width;
      for (int c = lane; c < width; c += kWaveSize) {
        const float v = cached[c];
        for (int k = 0; k < kFourHeads; ++k) part[k] += shared[k * region + c] * v;
      }
    }
    for (int k = 0; k < kFourHeads; ++k) {
      const float dot = wave_reduce_sum(part[k]);
      if (lane == 0) shared[k * region + width + j] = row >= 0 ? scale * dot : -INFINITY;
    }
  }
  __syncthreads();
  if (mla::wave_id() < kFourHeads) {
    float* scores = shared + mla::wave_id() * region + width;
    float top = -INFINITY;
    for (int j = lane; j < count; j += kWaveSize) top = fmaxf(top, scores[j]);
    top = wave_reduce_max(top);
    float sum = 0.0f;
    for (int j = lane; j < count; j += kWaveSize) {
      const float e = top == -INFINITY ? 0.0f : expf(scores[j] - top);
      scores[j] = e;
      sum += e;
    }
    sum = wave_reduce_sum(sum);
    if (lane == 0) shared[mla::wave_id() * region + n] = sum;
  }
  __syncthreads();
  for (int c = tid; c < latent_dim; c += kMlaBlock) {
    float acc[kFourHeads] = {0.0f, 0.0f, 0.0f, 0.0f};
    for (int j = 0; j < count; ++j) {
      const int row = row_of(j);
      if (row < 0) continue;
      const float v = kv_cache[static_cast<int64_t>(row) * width + c];
      for (int k = 0; k < kFourHeads; ++k) acc[k] += shared[k * region + width + j] * v;
    }
    for (int k = 0; k < kFourHeads; ++k) {
      absorbed_rows[(first_pair + k) * latent_dim + c] =
          acc[k] * mla::inverse_or_zero(shared[k * region + n]);
    }
  }
}

}  // namespace

__global__ void kernel_mla_attn_absorbed_core_batch(const float* query_rows, float* absorbed_rows,
                                                    const float* kv_cache, int heads, int rope_dim,
                                                    int query_head_dim, int nope_dim,
                                                    int latent_dim, int token_count,
                                                    int start_position, float scale) {
  const int position = start_position + static_cast<int>(blockIdx.y);
  one_head_core(query_rows, absorbed_rows, kv_cache, heads, rope_dim, query_head_dim, nope_dim,
                latent_dim, start_position + token_count, position + 1, scale, DenseRows{});
}

__global__ void kernel_glm_mla_heads_batch_4(const float* query_rows, float* absorbed_rows,
                                             const float* kv_cache, int heads, int rope_dim,
                                             int query_head_dim, int nope_dim, int latent_dim,
                                             int token_count, int start_position, float scale) {
  const int position = start_position + static_cast<int>(blockIdx.x);
  const int n = latent_dim + rope_dim + start_position + token_count;
  four_heads_core(query_rows, absorbed_rows, kv_cache, heads, rope_dim, query_head_dim, nope_dim,
                  latent_dim, n, position + 1, scale, DenseRows{});
}

__global__ void kernel_mla_attn_absorbed_indexed_core_batch(
    const float* query_rows, float* absorbed_rows, const float* kv_cache, const int* selected,
    int heads, int rope_dim, int query_head_dim, int nope_dim, int latent_dim, int token_count,
    int start_position, int selection_count, float scale) {
  (void)token_count;
  (void)start_position;
  const int64_t token = blockIdx.y;
  one_head_core(query_rows, absorbed_rows, kv_cache, heads, rope_dim, query_head_dim, nope_dim,
                latent_dim, selection_count, selection_count, scale,
                SelectedRows{selected + token * selection_count});
}

__global__ void kernel_glm_mla_indexed_heads_batch_4(const float* query_rows, float* absorbed_rows,
                                                     const float* kv_cache, const int* selected,
                                                     int heads, int rope_dim, int query_head_dim,
                                                     int nope_dim, int latent_dim, int token_count,
                                                     int start_position, int selection_count,
                                                     float scale) {
  (void)token_count;
  (void)start_position;
  const int64_t token = blockIdx.x;
  const int n = latent_dim + rope_dim + selection_count;
  four_heads_core(query_rows, absorbed_rows, kv_cache, heads, rope_dim, query_head_dim, nope_dim,
                  latent_dim, n, selection_count, scale,
                  SelectedRows{selected + token * selection_count});
}

// output[t][h][o] = sum over k of input[t][h][offset + k] * weights[h][k][o]; one thread per o.
__global__ void kernel_mla_absorb_one(const float* weights, const float* input, float* output,
                                      int heads, int input_stride, int input_offset, int input_dim,
                                      int output_dim) {
  (void)heads;
  const int o = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
  const int64_t head = blockIdx.y;
  if (o >= output_dim) return;
  const float* x = input + head * input_stride + input_offset;
  const float* w = weights + head * input_dim * output_dim + o;
  float acc = 0.0f;
  for (int k = 0; k < input_dim; ++k) acc += x[k] * w[static_cast<int64_t>(k) * output_dim];
  output[head * output_dim + o] = acc;
}

// As kernel_mla_absorb_one for up to 8 tokens per block: each weight read serves them all.
__global__ void kernel_mla_absorb_batch_8(const float* weights, const float* input, float* output,
                                          int heads, int input_stride, int input_offset,
                                          int input_dim, int output_dim, int token_count) {
  const int o = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
  const int first = static_cast<int>(blockIdx.y) * kAbsorbTokens;
  const int64_t head = blockIdx.z;
  if (o >= output_dim) return;
  const int tokens = min(kAbsorbTokens, token_count - first);
  const int64_t token_stride = static_cast<int64_t>(heads) * input_stride;
  const float* x = input + first * token_stride + head * input_stride + input_offset;
  const float* w = weights + head * input_dim * output_dim + o;
  float acc[kAbsorbTokens] = {};
  for (int k = 0; k < input_dim; ++k) {
    const float wk = w[static_cast<int64_t>(k) * output_dim];
    for (int t = 0; t < kAbsorbTokens; ++t) {
      if (t < tokens) acc[t] += x[t * token_stride + k] * wk;
    }
  }
  for (int t = 0; t < tokens; ++t) {
    output[((first + t) * static_cast<int64_t>(heads) + head) * output_dim + o] = acc[t];
  }
}

namespace {

bool four_heads_fit(int32_t heads, int32_t kv_latent_dim, int32_t rope_dim, int64_t n) {
  return heads % kFourHeads == 0 && (kv_latent_dim + rope_dim) % kFourHeads == 0 &&
         16 * (n + 1) <= kFourHeadsSharedLimit;
}

size_t four_heads_bytes(int64_t n) { return static_cast<size_t>(16 * (n + 1)); }
size_t one_head_bytes(int64_t n) { return static_cast<size_t>(4 * n + 4 * kMlaBlock); }

int64_t dense_core_n(int32_t kv_latent_dim, int32_t rope_dim, int32_t token_count,
                     int32_t start_position) {
  return static_cast<int64_t>(kv_latent_dim) + rope_dim + start_position + token_count;
}

int64_t indexed_core_n(int32_t kv_latent_dim, int32_t rope_dim, int32_t selection_count) {
  return static_cast<int64_t>(kv_latent_dim) + rope_dim + selection_count;
}

}  // namespace

KernelResult launch_kernel_mla_attn_absorbed_core_batch(hipStream_t stream, const float* query_rows,
                                                        float* absorbed_rows, const float* kv_cache,
                                                        int32_t heads, int32_t rope_dim,
                                                        int32_t query_head_dim, int32_t nope_dim,
                                                        int32_t kv_latent_dim, int32_t token_count,
                                                        int32_t start_position, float scale) {
  const int64_t n = dense_core_n(kv_latent_dim, rope_dim, token_count, start_position);
  if (four_heads_fit(heads, kv_latent_dim, rope_dim, n)) {
    return launch_kernel_glm_mla_heads_batch_4(stream, query_rows, absorbed_rows, kv_cache, heads,
                                               rope_dim, query_head_dim, nope_dim, kv_latent_dim,
                                               token_count, start_position, scale);
  }
  const dim3 grid(static_cast<uint32_t>(heads), static_cast<uint32_t>(token_count), 1);
  hipLaunchKernelGGL(kernel_mla_attn_absorbed_core_batch, grid, dim3(kMlaBlock), one_head_bytes(n),
                     stream, query_rows, absorbed_rows, kv_cache, heads, rope_dim, query_head_dim,
                     nope_dim, kv_latent_dim, token_count, start_position, scale);
  return check_launch("kernel_mla_attn_absorbed_core_batch");
}

KernelResult launch_kernel_glm_mla_heads_batch_4(hipStream_t stream, const float* query_rows,
                                                 float* absorbed_rows, const float* kv_cache,
                                                 int32_t heads, int32_t rope_dim,
                                                 int32_t query_head_dim, int32_t nope_dim,
                                                 int32_t kv_latent_dim, int32_t token_count,
                                                 int32_t start_position, float scale) {
  const int64_t n = dense_core_n(kv_latent_dim, rope_dim, token_count, start_position);
  const dim3 grid(static_cast<uint32_t>(token_count), static_cast<uint32_t>(heads / kFourHeads), 1);
  hipLaunchKernelGGL(kernel_glm_mla_heads_batch_4, grid, dim3(kMlaBlock), four_heads_bytes(n),
                     stream, query_rows, absorbed_rows, kv_cache, heads, rope_dim, query_head_dim,
                     nope_dim, kv_latent_dim, token_count, start_position, scale);
  return check_launch("kernel_glm_mla_heads_batch_4");
}

KernelResult launch_kernel_mla_attn_absorbed_indexed_core_batch(
    hipStream_t stream, const float* query_rows, float* absorbed_rows, const float* kv_cache,
    const int32_t* selected, int32_t heads, int32_t rope_dim, int32_t query_head_dim,
    int32_t nope_dim, int32_t kv_latent_dim, int32_t token_count, int32_t start_position,
    int32_t selection_count, float scale) {
  const int64_t n = indexed_core_n(kv_latent_dim, rope_dim, selection_count);
  if (four_heads_fit(heads, kv_latent_dim, rope_dim, n)) {
    return launch_kernel_glm_mla_indexed_heads_batch_4(
        stream, query_rows, absorbed_rows, kv_cache, selected, heads, rope_dim, query_head_dim,
        nope_dim, kv_latent_dim, token_count, start_position, selection_count, scale);
  }
  const dim3 grid(static_cast<uint32_t>(heads), static_cast<uint32_t>(token_count), 1);
  hipLaunchKernelGGL(kernel_mla_attn_absorbed_indexed_core_batch, grid, dim3(kMlaBlock),
                     one_head_bytes(n), stream, query_rows, absorbed_rows, kv_cache, selected,
                     heads, rope_dim, query_head_dim, nope_dim, kv_latent_dim, token_count,
                     start_position, selection_count, scale);
  return check_launch("kernel_mla_attn_absorbed_indexed_core_batch");
}

KernelResult launch_kernel_glm_mla_indexed_heads_batch_4(
    hipStream_t stream, const float* query_rows, float* absorbed_rows, const float* kv_cache,
    const int32_t* selected, int32_t heads, int32_t rope_dim, int32_t query_head_dim,
    int32_t nope_dim, int32_t kv_latent_dim, int32_t token_count, int32_t start_position,
    int32_t selection_count, float scale) {
  const int64_t n = indexed_core_n(kv_latent_dim, rope_dim, selection_count);
  const dim3 grid(static_cast<uint32_t>(token_count), static_cast<uint32_t>(heads / kFourHeads), 1);
  hipLaunchKernelGGL(kernel_glm_mla_indexed_heads_batch_4, grid, dim3(kMlaBlock),
                     four_heads_bytes(n), stream, query_rows, absorbed_rows, kv_cache, selected,
                     heads, rope_dim, query_head_dim, nope_dim, kv_latent_dim, token_count,
                     start_position, selection_count, scale);
  return check_launch("kernel_glm_mla_indexed_heads_batch_4");
}

KernelResult launch_kernel_mla_absorb(hipStream_t stream, const float* weights, const float* input,
                                      float* output, int32_t heads, int32_t input_stride,
                                      int32_t input_offset, int32_t input_dim, int32_t output_dim,
                                      int32_t token_count) {
  if (token_count == 1) {
    return launch_kernel_mla_absorb_one(stream, weights, input, output, heads, input_stride,
                                        input_offset, input_dim, output_dim);
  }
  return launch_kernel_mla_absorb_batch_8(stream, weights, input, output, heads, input_stride,
                                          input_offset, input_dim, output_dim, token_count);
}

KernelResult launch_kernel_mla_absorb_one(hipStream_t stream, const float* weights,
                                          const float* input, float* output, int32_t heads,
                                          int32_t input_stride, int32_t input_offset,
                                          int32_t input_dim, int32_t output_dim) {
  const dim3 grid(blocks_for(output_dim, kMlaBlock), static_cast<uint32_t>(heads), 1);
  hipLaunchKernelGGL(kernel_mla_absorb_one, grid, dim3(kMlaBlock), 0, stream, weights, input,
                     output, heads, input_stride, input_offset, input_dim, output_dim);
  return check_launch("kernel_mla_absorb_one");
}

KernelResult launch_kernel_mla_absorb_batch_8(hipStream_t stream, const float* weights,
                                              const float* input, float* output, int32_t heads,
                                              int32_t input_stride, int32_t input_offset,
                                              int32_t input_dim, int32_t output_dim,
                                              int32_t token_count) {
  const dim3 grid(blocks_for(output_dim, kMlaBlock), blocks_for(token_count, kAbsorbTokens),
                  static_cast<uint32_t>(heads));
  hipLaunchKernelGGL(kernel_mla_absorb_batch_8, grid, dim3(kMlaBlock), 0, stream, weights, input,
                     output, heads, input_stride, input_offset, input_dim, output_dim, token_count);
  return check_launch("kernel_mla_absorb_batch_8");
}

PARVELIN_REGISTER_KERNEL(kernel_mla_attn_absorbed_core_batch);
PARVELIN_REGISTER_KERNEL(kernel_glm_mla_heads_batch_4);
PARVELIN_REGISTER_KERNEL(kernel_mla_attn_absorbed_indexed_core_batch);
PARVELIN_REGISTER_KERNEL(kernel_glm_mla_indexed_heads_batch_4);
PARVELIN_REGISTER_KERNEL(kernel_mla_absorb_one);
PARVELIN_REGISTER_KERNEL(kernel_mla_absorb_batch_8);

}  // namespace parvelin::kernels
