// Fused single-token absorbed attention: one 256-thread block per head projects the query into
// latent space, attends over the cache rows and projects the latent sum out to value space.
#include <cstdio>

#include "gpu/hip.h"
#include "gpu/kernel_registry.h"
#include "kernels/mla_absorbed.h"
#include "kernels/mla_absorbed_device.h"

namespace parvelin::kernels {

namespace {

// Dynamic shared memory of one head: query (non-rotary then rotary part), absorbed query, latent
// sum, a 256-float scratch, then the scores of the variants that keep them all.
struct HeadShared {
  float* q_nope;
  float* q_rope;
  float* absorbed;
  float* latent;
  float* scratch;
  float* scores;
};

__device__ __forceinline__ HeadShared carve_head_shared(float* base, int nope_dim, int rope_dim,
                                                        int latent_dim) {
  HeadShared s;
  s.q_nope = base;
  s.q_rope = s.q_nope + nope_dim;
  s.absorbed = s.q_rope + rope_dim;
  s.latent = s.absorbed + latent_dim;
  s.scratch = s.latent + latent_dim;
  s.scores = s.scratch + kMlaBlock;
  return s;
}

// Loads the head's query and projects its non-rotary part into latent space.
__device__ __forceinline__ void absorb_head_query(const float* query, const float* key_absorb,
                                                  int head, int nope_dim, int rope_dim,
                                                  int query_head_dim, int latent_dim,
                                                  const HeadShared& s) {
  mla::copy_to_shared(query + static_cast<int64_t>(head) * query_head_dim, s.q_nope,
                      nope_dim + rope_dim);
  __syncthreads();
  mla::absorb_query(s.q_nope, key_absorb + static_cast<int64_t>(head) * nope_dim * latent_dim,
                    nope_dim, latent_dim, s.absorbed);
  __syncthreads();
}

template <class RowOf>
__device__ __forceinline__ void fused_decode(const float* query, const float* key_absorb,
                                             const float* value_absorb, const float* kv_cache,
                                             float* output, int nope_dim, int rope_dim,
                                             int query_head_dim, int latent_dim, int value_head_dim,
                                             int count, float scale, RowOf row_of) {
  HIP_DYNAMIC_SHARED(float, shared)
  const int head = static_cast<int>(blockIdx.x);
  const HeadShared s = carve_head_shared(shared, nope_dim, rope_dim, latent_dim);
  absorb_head_query(query, key_absorb, head, nope_dim, rope_dim, query_head_dim, latent_dim, s);
  mla::attend_latent(s.absorbed, s.q_rope, kv_cache, latent_dim, rope_dim, count, row_of, scale,
                     s.scores, s.scratch, s.latent);
  __syncthreads();
  mla::project_latent(
      s.latent, value_absorb + static_cast<int64_t>(head) * latent_dim * value_head_dim, latent_dim,
      value_head_dim, 1.0f, output + static_cast<int64_t>(head) * value_head_dim);
}

struct DenseRows {
  int first = 0;
  __device__ int operator()(int j) const { return first + j; }
};

struct SelectedRows {
  const int* selected;
  __device__ int operator()(int j) const { return selected[j]; }
};

}  // namespace

// Scores are not kept: the rows go by in chunks of 256 whose scores share the scratch, with a
// running maximum and sum (the 12 bytes of static shared memory) rescaling the latent sum.
__global__ void kernel_mla_attn_absorbed(const float* query, const float* key_absorb,
                                         const float* value_absorb, const float* kv_cache,
                                         float* output, int nope_dim, int rope_dim,
                                         int query_head_dim, int latent_dim, int value_head_dim,
                                         int position_count, float scale, int diagnostic) {
  __shared__ float running[3];  // maximum, sum, rescale of the latest chunk
  HIP_DYNAMIC_SHARED(float, shared)
  const int head = static_cast<int>(blockIdx.x);
  const int tid = static_cast<int>(threadIdx.x);
  const HeadShared s = carve_head_shared(shared, nope_dim, rope_dim, latent_dim);
  absorb_head_query(query, key_absorb, head, nope_dim, rope_dim, query_head_dim, latent_dim, s);
  if (tid == 0) {
    running[0] = -INFINITY;
    running[1] = 0.0f;
  }
  for (int c = tid; c < latent_dim; c += kMlaBlock) s.latent[c] = 0.0f;
  const int64_t width = latent_dim + rope_dim;
  for (int base = 0; base < position_count; base += kMlaBlock) {
    const int n = min(kMlaBlock, position_count - base);
    mla::latent_scores(s.absorbed, s.q_rope, kv_cache, latent_dim, rope_dim, n, DenseRows{base},
                       scale, s.scratch);
    __syncthreads();
    if (tid == 0) {
      float top = running[0];
      for (int j = 0; j < n; ++j) top = fmaxf(top, s.scratch[j]);
      running[2] = expf(running[0] - top);
      running[0] = top;
    }
    __syncthreads();
    const float rescale = running[2];
    if (tid < n) s.scratch[tid] = expf(s.scratch[tid] - running[0]);
    __syncthreads();
    if (tid == 0) {
      float sum = 0.0f;
      for (int j = 0; j < n; ++j) sum += s.scratch[j];
      running[1] = running[1] * rescale + sum;
    }
    for (int c = tid; c < latent_dim; c += kMlaBlock) {
      float acc = s.latent[c] * rescale;
      for (int j = 0; j < n; ++j) acc += s.scratch[j] * kv_cache[(base + j) * width + c];
      s.latent[c] = acc;
    }
    __syncthreads();
  }
  if (diagnostic != 0 && tid == 0) {
    printf("mla_attn_absorbed: head %d, %d positions, max score %f, softmax sum %f\n", head,
           position_count, static_cast<double>(running[0]), static_cast<double>(running[1]));
  }
  mla::project_latent(s.latent,
                      value_absorb + static_cast<int64_t>(head) * latent_dim * value_head_dim,
                      latent_dim, value_head_dim, mla::inverse_or_zero(running[1]),
                      output + static_cast<int64_t>(head) * value_head_dim);
}

__global__ void kernel_mla_attn_absorbed_fast(const float* query, const float* key_absorb,
                                              const float* value_absorb, const float* kv_cache,
                                              float* output, int nope_dim, int rope_dim,
                                              int query_head_dim, int latent_dim,
                                              int value_head_dim, int position_count, float scale) {
  fused_decode(query, key_absorb, value_absorb, kv_cache, output, nope_dim, rope_dim,
               query_head_dim, latent_dim, value_head_dim, position_count, scale, DenseRows{});
}

__global__ void kernel_mla_attn_absorbed_indexed(const float* query, const float* key_absorb,
                                                 const float* value_absorb, const float* kv_cache,
                                                 const int* selected, float* output, int nope_dim,
                                                 int rope_dim, int query_head_dim, int latent_dim,
                                                 int value_head_dim, int position_count,
                                                 int selection_count, float scale, int diagnostic) {
  fused_decode(query, key_absorb, value_absorb, kv_cache, output, nope_dim, rope_dim,
               query_head_dim, latent_dim, value_head_dim, selection_count, scale,
               SelectedRows{selected});
  if (diagnostic != 0 && threadIdx.x == 0) {
    printf("mla_attn_absorbed_indexed: head %d, %d of %d positions selected\n",
           static_cast<int>(blockIdx.x), selection_count, position_count);
  }
}

namespace {

size_t fused_shared_bytes(int32_t nope_dim, int32_t rope_dim, int32_t latent_dim, int64_t scores) {
  return static_cast<size_t>(fused_absorbed_shared_bytes(nope_dim, rope_dim, latent_dim, scores));
}

}  // namespace

KernelResult launch_kernel_mla_attn_absorbed(hipStream_t stream, const float* query,
                                             const float* key_absorb, const float* value_absorb,
                                             const float* kv_cache, float* output, int32_t heads,
                                             int32_t nope_dim, int32_t rope_dim,
                                             int32_t query_head_dim, int32_t kv_latent_dim,
                                             int32_t value_head_dim, int32_t position_count,
                                             float scale, int32_t diagnostic) {
  hipLaunchKernelGGL(kernel_mla_attn_absorbed, dim3(static_cast<uint32_t>(heads)), dim3(kMlaBlock),
                     fused_shared_bytes(nope_dim, rope_dim, kv_latent_dim, 0), stream, query,
                     key_absorb, value_absorb, kv_cache, output, nope_dim, rope_dim, query_head_dim,
                     kv_latent_dim, value_head_dim, position_count, scale, diagnostic);
  return check_launch("kernel_mla_attn_absorbed");
}

KernelResult launch_kernel_mla_attn_absorbed_fast(hipStream_t stream, const float* query,
                                                  const float* key_absorb,
                                                  const float* value_absorb, const float* kv_cache,
                                                  float* output, int32_t heads, int32_t nope_dim,
                                                  int32_t rope_dim, int32_t query_head_dim,
                                                  int32_t kv_latent_dim, int32_t value_head_dim,
                                                  int32_t position_count, float scale) {
  hipLaunchKernelGGL(kernel_mla_attn_absorbed_fast, dim3(static_cast<uint32_t>(heads)),
                     dim3(kMlaBlock),
                     fused_shared_bytes(nope_dim, rope_dim, kv_latent_dim, position_count), stream,
                     query, key_absorb, value_absorb, kv_cache, output, nope_dim, rope_dim,
                     query_head_dim, kv_latent_dim, value_head_dim, position_count, scale);
  return check_launch("kernel_mla_attn_absorbed_fast");
}

KernelResult launch_kernel_mla_attn_absorbed_indexed(
    hipStream_t stream, const float* query, const float* key_absorb, const float* value_absorb,
    const float* kv_cache, const int32_t* selected, float* output, int32_t heads, int32_t nope_dim,
    int32_t rope_dim, int32_t query_head_dim, int32_t kv_latent_dim, int32_t value_head_dim,
    int32_t position_count, int32_t selection_count, float scale, int32_t diagnostic) {
  hipLaunchKernelGGL(
      kernel_mla_attn_absorbed_indexed, dim3(static_cast<uint32_t>(heads)), dim3(kMlaBlock),
      fused_shared_bytes(nope_dim, rope_dim, kv_latent_dim, selection_count), stream, query,
      key_absorb, value_absorb, kv_cache, selected, output, nope_dim, rope_dim, query_head_dim,
      kv_latent_dim, value_head_dim, position_count, selection_count, scale, diagnostic);
  return check_launch("kernel_mla_attn_absorbed_indexed");
}

PARVELIN_REGISTER_KERNEL(kernel_mla_attn_absorbed);
PARVELIN_REGISTER_KERNEL(kernel_mla_attn_absorbed_fast);
PARVELIN_REGISTER_KERNEL(kernel_mla_attn_absorbed_indexed);

}  // namespace parvelin::kernels
