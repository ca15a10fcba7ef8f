// The prefill scratch: exact allocation for the chunk's token count and end position, growth
// only when a chunk outgrows it, and the upload of a chunk's embeddings.
#include <algorithm>
#include <cstdio>

#include "backends/glm52/gpu/glm_device_state.h"
#include "backends/glm52/gpu/glm_gpu.h"
#include "backends/glm52/gpu/glm_prefill_gpu.h"
#include "backends/shared_gpu/context.h"

namespace parvelin::glm52 {
namespace {

constexpr size_t kQ8KBlockBytes = 292;  // f32 scale, 256 signed bytes, 16 block sums
constexpr size_t kQ8KValues = 256;

// The pointer is nulled after freeing, so a later release or allocate sees it as empty.
template <class T>
void free_and_clear(T*& p) {
  if (p != nullptr) hipFree(p);
  p = nullptr;
}

template <class T>
bool allocate(T*& p, size_t bytes) {
  void* raw = nullptr;
  // At least one byte is requested, so a buffer whose size works out to zero still gets a device
  // pointer.
  const hipError_t rc = hipMalloc(&raw, std::max<size_t>(bytes, 1));
  if (rc != hipSuccess) {
    std::fprintf(stderr, "GLM prefill hipMalloc failed: %s (%zu bytes)\n", hipGetErrorString(rc),
                 bytes);
    // On failure p is left as it was.
    return false;
  }
  p = static_cast<T*>(raw);
  return true;
}

// Every buffer for exactly n tokens and scores up to `end`, in table order.
bool allocate_all(GlmPrefillScratch& s, const GlmDecodeBuffers& b, int32_t experts, int32_t used,
                  size_t n, size_t end) {
  const size_t f = sizeof(float);
  const size_t ne = size_t(b.ne), nu = size_t(used), mi = size_t(b.mi), e = size_t(experts);
  const size_t max_inter = size_t(std::max({b.mi, b.dense_ffn, b.n_shared}));
  // x16 is sized for the widest per-token input that any projection converts, so one buffer serves
  // every projection of a layer.
  const size_t x16_cols = size_t(
      std::max({b.nh * b.qkh, b.nh * b.vh, b.mi, b.dense_ffn, b.n_shared, b.ne, b.glm_q_lora}));
  // f16_weight refuses any weight larger than this, recorded below as w16_capacity.
  const size_t w16 = std::max(ne * size_t(b.nh) * size_t(b.vh), ne * size_t(b.dense_ffn));
  // There is one row per (token, selected expert) pair; n=512 with 8 experts used gives 4096 rows.
  // in_q8k and act_q8k take (width/256) blocks of 292 bytes per row: a width of 6144 gives 24
  // blocks, or 7008 bytes.
  const size_t rows = n * nu;
  // The chain stops at the first failed allocation. Buffers already made stay set, and the
  // caller's glm_prefill_free releases them.
  const bool ok = allocate(s.x, n * ne * f) && allocate(s.norm, n * ne * f) &&
                  allocate(s.qa, n * size_t(b.glm_q_lora) * f) &&
                  allocate(s.q, n * size_t(b.nh) * size_t(b.qkh) * f) &&
                  allocate(s.kvc, n * size_t(b.kdim) * f) &&
                  allocate(s.attn, n * size_t(b.nh) * size_t(b.vh) * f) &&
                  allocate(s.o, n * ne * f) && allocate(s.router, n * e * f) &&
                  allocate(s.idx_q, n * size_t(b.ih) * size_t(b.ik) * f) &&
                  allocate(s.idx_k, n * size_t(b.ik) * f) &&
                  allocate(s.idx_w, n * size_t(b.ih) * f) && allocate(s.idx_scores, n * end * f) &&
                  allocate(s.idx_topk, n * size_t(std::max(b.glm_idx_topk, 1)) * sizeof(int32_t)) &&
                  allocate(s.gate, n * max_inter * f) && allocate(s.up, n * max_inter * f) &&
                  allocate(s.ffn_out, n * ne * f) && allocate(s.w16, w16 * sizeof(uint16_t)) &&
                  allocate(s.x16, n * x16_cols * sizeof(uint16_t)) &&
                  allocate(s.row_token, rows * sizeof(int32_t)) &&
                  allocate(s.expert_rows, e * sizeof(uint32_t)) &&
                  allocate(s.expert_offsets, (e + 1) * sizeof(uint32_t)) &&
                  allocate(s.expert_tiles, (e + 1) * sizeof(uint32_t)) &&
                  allocate(s.row_weight, rows * f) && allocate(s.egate, rows * mi * f) &&
                  allocate(s.eup, rows * mi * f) && allocate(s.edown, rows * ne * f) &&
                  allocate(s.in_q8k, rows * (ne / kQ8KValues) * kQ8KBlockBytes) &&
                  allocate(s.act_q8k, rows * (mi / kQ8KValues) * kQ8KBlockBytes) &&
                  allocate(s.row_ptr, std::max(rows, e) * sizeof(uint64_t));
  if (!ok) return false;
  // Capacities are recorded only when every allocation succeeded.
  s.w16_capacity = w16;
  s.x16_capacity = n * x16_cols;
  return true;
}

}  // namespace

void GlmPrefillScratch::release() {
  for (void** p : {reinterpret_cast<void**>(&x),
                   reinterpret_cast<void**>(&norm),
                   reinterpret_cast<void**>(&qa),
                   reinterpret_cast<void**>(&q),
                   reinterpret_cast<void**>(&kvc),
                   reinterpret_cast<void**>(&attn),
                   reinterpret_cast<void**>(&o),
                   reinterpret_cast<void**>(&router),
                   reinterpret_cast<void**>(&idx_q),
                   reinterpret_cast<void**>(&idx_k),
                   reinterpret_cast<void**>(&idx_w),
                   reinterpret_cast<void**>(&idx_scores),
                   reinterpret_cast<void**>(&idx_topk),
                   reinterpret_cast<void**>(&gate),
                   reinterpret_cast<void**>(&up),
                   reinterpret_cast<void**>(&ffn_out),
                   reinterpret_cast<void**>(&w16),
                   reinterpret_cast<void**>(&x16),
                   reinterpret_cast<void**>(&row_token),
                   reinterpret_cast<void**>(&expert_rows),
                   reinterpret_cast<void**>(&expert_offsets),
                   reinterpret_cast<void**>(&expert_tiles),
                   reinterpret_cast<void**>(&row_weight),
                   reinterpret_cast<void**>(&egate),
                   reinterpret_cast<void**>(&eup),
                   reinterpret_cast<void**>(&edown),
                   &in_q8k,
                   &act_q8k,
                   reinterpret_cast<void**>(&row_ptr)}) {
    // in_q8k and act_q8k are already void*, so only the typed buffers need a cast for this single
    // loop.
    free_and_clear(*p);
  }
  // Zero capacity makes the next alloc rebuild everything. tiles is host memory and is left as is.
  capacity = 0;
  ctx_capacity = 0;
  w16_capacity = 0;
  x16_capacity = 0;
}

void glm_prefill_free(GlmGpuContext* ctx) {
  if (ctx == nullptr) return;
  if (GlmDecodeBuffers* b = glm_state(ctx)) b->prefill.release();
  // The chunk markers go back to their empty values together with the buffers.
  ctx->glm_pf_chunk_n = 0;
  ctx->glm_pf_chunk_pos = -1;
  ctx->glm_pf_topk_layer = -1;
}

int g52_gpu_glm_prefill_alloc(GlmGpuContext* ctx, int32_t n, int32_t end) {
  GlmDecodeBuffers* b = glm_state(ctx);
  // This rejects chunks of fewer than two tokens, an end before the chunk's own tokens, and an end
  // past the context length.
  if (b == nullptr || end < n || n < 2 || !g52_gpu_glm_ready(ctx) || end > b->ctx_len) return -1;
  GlmPrefillScratch& s = b->prefill;
  // Growth is all or nothing: a larger n frees and reallocates every buffer for exactly n tokens,
  // while a smaller n reuses the current buffers.
  if (s.capacity < n) {
    if (s.capacity > 0) {
      // The stream is drained first because queued work may still read the old buffers.
      hipStreamSynchronize(ctx->stream);
      s.release();
    }
    if (!allocate_all(s, *b, ctx->n_experts_total, ctx->n_experts_used, size_t(n), size_t(end))) {
      // After a failed allocation everything is freed and capacity is 0, so the next call starts
      // over.
      glm_prefill_free(ctx);
      return -1;
    }
    s.capacity = n;
    s.ctx_capacity = end;
    return 0;
  }
  // Only idx_scores depends on end, so a longer context alone reallocates just that buffer, sized
  // for capacity rows. Capacity 512 and end 8192 give 512*8192*4 bytes, which is 16 MiB.
  if (s.ctx_capacity < end) {
    hipStreamSynchronize(ctx->stream);
    free_and_clear(s.idx_scores);
    if (!allocate(s.idx_scores, size_t(s.capacity) * size_t(end) * sizeof(float))) {
      glm_prefill_free(ctx);
      return -1;
    }
    s.ctx_capacity = end;
  }
  return 0;
}

int g52_gpu_glm_prefill_upload(GlmGpuContext* ctx, const float* embeddings, int32_t n) {
  GlmDecodeBuffers* b = glm_state(ctx);
  // embeddings must hold n rows of b->ne floats. The copy into x is queued on the stream ahead of
  // the layer work.
  if (b == nullptr || embeddings == nullptr || n < 1 || n > b->prefill.capacity) return -1;
  const hipError_t rc =
      hipMemcpyAsync(b->prefill.x, embeddings, size_t(n) * size_t(b->ne) * sizeof(float),
                     hipMemcpyHostToDevice, ctx->stream);
  return rc == hipSuccess ? 0 : -1;
}

}  // namespace parvelin::glm52
