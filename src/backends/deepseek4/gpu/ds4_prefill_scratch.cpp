// Sizing and release of the DeepSeek-4 prefill scratch, the hipBLAS warm-up that moves the GEMM
// set-up out of the first chunk, and the prefill's profile timers and route counter.
#include <algorithm>
#include <cstdio>
#include <initializer_list>

#include "backends/deepseek4/gpu/ds4_device_state.h"
#include "backends/deepseek4/gpu/ds4_prefill_gpu.h"
#include "backends/deepseek4/gpu/ds4_prefill_internal.h"
#include "backends/deepseek4/settings_keys.h"
#include "backends/shared_gpu/launch.h"

namespace parvelin::deepseek4 {
namespace {

using shared_gpu::Family;
using shared_gpu::GpuContext;

// Sizes the prefill scratch for a chunk length and a context end, warms up hipBLAS, and records
// the capacities that the layer code checks. ds4_gpu_prefill_alloc rebuilds everything only when
// n_tok exceeds the current capacity; otherwise it can only grow the indexer score rows.
// ScratchAllocator chains hipMalloc calls and stops at the first failure, after which the whole
// scratch and the context's F16 and miss-slab buffers are freed. capacity is set last, so any
// failure leaves it at zero from release. kMxfp4 is the expert gate type that forces per-pair
// output rows.
constexpr int32_t kMxfp4 = 39;
// Bytes of one Q8_K block, which covers 256 values, to match the (x + 255) / 256 block counts
// below.
constexpr size_t kQ8KBlockBytes = 292;
constexpr size_t kPairTableBytes = 257 * sizeof(uint32_t);

// Frees a device pointer of any element type and nulls it, so release can be called again safely.
template <class T>
void free_device(T*& p) {
  if (p != nullptr) hipFree(const_cast<void*>(static_cast<const void*>(p)));
  p = nullptr;
}

double mib(size_t bytes) { return double(bytes) / (1024.0 * 1024.0); }

// What a failed allocation reports: the HIP text and the device's free and total GiB.
struct Refusal {
  const char* text;
  double free_gib = 0.0, total_gib = 0.0;
  explicit Refusal(hipError_t e) : text(hipGetErrorString(e)) {
    size_t free_bytes = 0, total_bytes = 0;
    hipMemGetInfo(&free_bytes, &total_bytes);
    free_gib = mib(free_bytes) / 1024.0;
    total_gib = mib(total_bytes) / 1024.0;
    if (text == nullptr) text = "unknown error";
  }
};

void report_alloc_failure(hipError_t e, size_t bytes, int line) {
  const Refusal r(e);
  std::fprintf(stderr,
               "GPU: prefill scratch alloc failed at %s:%d (err=%d %s, req=%.2f MiB, "
               "free=%.2f/%.2f GiB)\n",
               __FILE__, line, int(e), r.text, mib(bytes), r.free_gib, r.total_gib);
}

// Allocates every buffer in order; the first failure is reported and ends the run.
class ScratchAllocator {
 public:
  // Requests are rounded up to 4 bytes so that zero-size buffers still get a pointer; after the
  // first failure later calls do nothing and leave their outputs untouched.
  template <class T>
  ScratchAllocator& operator()(T*& out, size_t bytes, int line) {
    if (!ok_) return *this;
    void* p = nullptr;
    const hipError_t e = hipMalloc(&p, std::max<size_t>(bytes, 4));
    if (e != hipSuccess || p == nullptr) {
      // Clears the sticky HIP error so that later calls do not report this failure again.
      hipGetLastError();
      report_alloc_failure(e, bytes, line);
      ok_ = false;
      return *this;
    }
    out = static_cast<T*>(p);
    return *this;
  }
  bool ok() const { return ok_; }

 private:
  bool ok_ = true;
};

// One score per ratio-4 entry up to end, capped at 4094, plus 2: end 2560 gives 640 + 2 = 642, and
// end 20000 gives 4094 + 2 = 4096.
int32_t score_stride_for(int32_t end) {
  const uint32_t blocks = (uint32_t(end) + 3u) / 4u;
  return int32_t(std::min<uint32_t>(blocks, 4094u) + 2u);
}

// The index score rows grow to the new stride, keeping the old ones when the device refuses.
void grow_scores(GpuContext* ctx, Ds4PrefillScratch& p, int32_t stride) {
  // The score rows stay sized to the current capacity, with the stride as the only thing that
  // changes.
  const size_t bytes = size_t(p.capacity) * size_t(stride) * sizeof(float);
  float* grown = nullptr;
  const hipError_t e = hipMalloc(&grown, bytes);
  if (e != hipSuccess || grown == nullptr) {
    hipGetLastError();
    const Refusal r(e);
    std::fprintf(stderr,
                 "GPU: indexed prefill score grow skipped (err=%d %s, req=%.2f MiB, "
                 "stride=%d->%d, free=%.2f/%.2f GiB)\n",
                 int(e), r.text, mib(bytes), p.score_stride, stride, r.free_gib, r.total_gib);
    return;
  }
  // The stream is drained before the old rows are freed, since queued kernels may still read them;
  // if draining fails, the new buffer is dropped and the old stride kept.
  if (hipStreamSynchronize(ctx->stream) != hipSuccess) {
    hipFree(grown);
    return;
  }
  free_device(p.index_scores);
  p.index_scores = grown;
  p.score_stride = stride;
}

// One GEMM of every half-precision attention projection, so that hipBLAS settles its set-up
// before the first chunk; the results are not used.
void warm_up(GpuContext* ctx, const Ds4DecodeState& s, int32_t n) {
  if (!ctx->blas_ready || s.layers.empty() || shared_gpu::setting_off(Family::Ds4, kDs4PrewarmHipblas)) {
    return;
  }
  const Ds4PrefillScratch& p = s.prefill;
  const Ds4DeviceLayer& first = s.layers.front();
  const int32_t hd = s.head_dim;
  shared_gpu::f16_gemm(ctx, first.q_a.f16, p.h, p.qr, s.n_lora_q, s.n_embd, n);
  shared_gpu::f16_gemm(ctx, first.q_b.f16, p.qr, p.q, s.n_heads * hd, s.n_lora_q, n);
  shared_gpu::f16_gemm(ctx, first.kv.f16, p.h, p.kv, hd, s.n_embd, n);
  // Only the first layer with both compressor weights is used; the break ends the loop after that
  // layer whether or not those weights are F16.
  for (const Ds4DeviceLayer& d : s.layers) {
    if (!d.comp_kv || !d.comp_gate) continue;
    if (d.comp_kv.type == kF16Type && d.comp_gate.type == kF16Type) {
      const int32_t width = d.ratio == kRatio4 ? 2 * hd : hd;
      for (auto [w, y] : {std::pair{&d.comp_kv, p.comp_kv}, std::pair{&d.comp_gate, p.comp_sc}}) {
        shared_gpu::f16_gemm(ctx, static_cast<const uint16_t*>(w->data), p.h, y, width, s.n_embd,
                             n);
      }
      if (d.index_kv && d.index_gate && d.index_kv.type == kF16Type &&
          d.index_gate.type == kF16Type) {
        for (auto [w, y] : {std::pair{&d.index_kv, p.index_comp_kv},
                            std::pair{&d.index_gate, p.index_comp_sc}}) {
          shared_gpu::f16_gemm(ctx, static_cast<const uint16_t*>(w->data), p.h, y,
                               2 * kIndexerHeadDim, s.n_embd, n);
        }
      }
    }
    break;
  }
  hipStreamSynchronize(ctx->stream);
}

}  // namespace

// Frees every buffer and the pinned router copy and zeroes the capacities, so the next alloc
// rebuilds from nothing; the timers and route counter are kept.
void Ds4PrefillScratch::release() {
  for (float** f : {&hc, &hc_next, &scratch, &mix, &split, &h, &qr, &q, &heads, &kv, &low,
                    &attn_out, &comp_kv, &comp_sc, &index_comp_kv, &index_comp_sc, &index_q,
                    &index_weights, &index_scores, &q8_scales, &shared_gate, &shared_up,
                    &shared_out, &router, &pair_out, &moe_out, &scores}) {
    free_device(*f);
  }
  for (uint32_t** u : {&sorted_pairs, &tile_ids, &tile_starts, &counts, &offsets, &cursors,
                       &tile_count}) {
    free_device(*u);
  }
  free_device(index_topk);
  free_device(selected);
  free_device(q8);
  free_device(q8k);
  free_device(mid);
  free_device(mid_q8k);
  free_device(expert_ptrs);
  if (host_router != nullptr) hipHostFree(host_router);
  host_router = nullptr;
  capacity = pair_capacity = score_stride = q8_width = 0;
  shared_async = false;
}

}  // namespace parvelin::deepseek4

using namespace parvelin::deepseek4;

// Releases the scratch, then the context's F16 staging buffer and miss slab, and clears the
// shared-pending flag.
void ds4_gpu_prefill_free(Ds4GpuContext* ctx) {
  Ds4DecodeState* s = ds4_state(ctx);
  if (s != nullptr) s->prefill.release();
  if (ctx == nullptr) return;
  if (ctx->d_prefill_f16 != nullptr) hipFree(ctx->d_prefill_f16);
  ctx->d_prefill_f16 = nullptr;
  ctx->prefill_f16_capacity = 0;
  if (ctx->miss_slab != nullptr) hipFree(ctx->miss_slab);
  ctx->miss_slab = nullptr;
  ctx->miss_slab_slots = 0;
  ctx->miss_slab_slot_bytes = 0;
  ctx->ds4_prefill_shared_pending = false;
}

int ds4_gpu_prefill_alloc(Ds4GpuContext* ctx, int32_t n_tok, int32_t end) {
  Ds4DecodeState* state = ds4_state(ctx);
  if (state == nullptr || n_tok < 1 || end < 1) return -1;
  Ds4DecodeState& s = *state;
  Ds4PrefillScratch& p = s.prefill;
  const int32_t stride = score_stride_for(end);
  // A chunk no larger than the current capacity reuses the scratch; only the score rows may grow
  // for a later end.
  if (p.capacity >= n_tok) {
    if (p.index_scores != nullptr && p.score_stride < stride) grow_scores(ctx, p, stride);
    return 0;
  }
  ds4_gpu_prefill_free(ctx);
  const size_t n = size_t(n_tok), K = size_t(s.n_embd), F = size_t(ctx->n_ff_expert);
  const size_t pairs = n * size_t(ctx->n_experts_used);
  const size_t hd = size_t(s.head_dim), nh = size_t(s.n_heads), mix = size_t(s.hc_mix_dim);
  const size_t low = size_t(s.n_out_group) * size_t(s.n_lora_o);
  // The width of one head group; an n_out_group of 0 is treated as 1.
  const size_t group = size_t(s.n_heads / std::max(s.n_out_group, 1)) * hd;
  // q8w is the widest row any Q8 projection quantises, rounded up to a multiple of 32, so a width
  // of 4001 becomes 4032.
  size_t q8w = std::max({K, size_t(s.n_lora_q), low, size_t(s.n_shared), nh * hd, group});
  q8w = (q8w + 31) / 32 * 32;
  const bool mxfp4 = s.expert_gate_type == kMxfp4;
  // Per-pair output rows are allocated only for MXFP4 expert gates or a chunk of exactly
  // kQ4kPairChunk tokens.
  const bool pair_rows = mxfp4 || n_tok == kQ4kPairChunk;
  const size_t f32 = sizeof(float);
  const size_t tiles = pairs / 8 * 4 + 1024;
  ScratchAllocator a;
  a(p.h, n * K * f32, __LINE__)(p.q8k, n * ((K + 255) / 256) * kQ8KBlockBytes, __LINE__);
  a(p.mid, F * pairs * f32, __LINE__)(p.mid_q8k, pairs * ((F + 255) / 256) * kQ8KBlockBytes, __LINE__);
  if (pair_rows) a(p.pair_out, pairs * K * f32, __LINE__);
  a(p.moe_out, n * K * f32, __LINE__)(p.selected, pairs * 4, __LINE__)(p.scores, pairs * 4, __LINE__);
  a(p.sorted_pairs, pairs * 4, __LINE__)(p.tile_ids, tiles, __LINE__)(p.tile_starts, tiles, __LINE__);
  a(p.counts, kPairTableBytes, __LINE__)(p.offsets, kPairTableBytes, __LINE__);
  a(p.cursors, kPairTableBytes, __LINE__)(p.tile_count, 4, __LINE__);
  a(p.expert_ptrs, kPrefillExpertSlots * sizeof(uint64_t), __LINE__);
  const size_t hc = size_t(s.hc_mult) * K * n * f32;
  a(p.hc, hc, __LINE__)(p.hc_next, hc, __LINE__)(p.scratch, hc, __LINE__);
  a(p.shared_out, n * K * f32, __LINE__)(p.attn_out, n * std::max(K, group) * f32, __LINE__);
  a(p.split, mix * n * f32, __LINE__)(p.mix, mix * n * f32, __LINE__);
  a(p.router, size_t(s.n_experts) * n * f32, __LINE__);
  // The pinned router copy is allocated only while every device buffer so far has succeeded; its
  // failure frees everything right away.
  if (a.ok()) {
    void* pinned = nullptr;
    const hipError_t e = hipHostMalloc(&pinned, size_t(s.n_experts) * n * f32, hipHostMallocDefault);
    if (e != hipSuccess || pinned == nullptr) {
      hipGetLastError();
      const char* text = hipGetErrorString(e);
      std::fprintf(stderr, "GPU: pinned prefill router allocation failed (err=%d %s)\n", int(e),
                   text ? text : "unknown error");
      ds4_gpu_prefill_free(ctx);
      return -1;
    }
    p.host_router = static_cast<float*>(pinned);
  }
  // p.qr holds both the query latent and each output group's rank outputs, so it takes the larger
  // of the two widths.
  a(p.qr, std::max(s.n_lora_q, s.n_lora_o) * n * f32, __LINE__);
  a(p.q, nh * hd * n * f32, __LINE__)(p.heads, nh * hd * n * f32, __LINE__);
  a(p.kv, hd * n * f32, __LINE__)(p.low, low * n * f32, __LINE__);
  a(p.shared_gate, size_t(s.n_shared) * n * f32, __LINE__);
  a(p.shared_up, size_t(s.n_shared) * n * f32, __LINE__);
  a(p.q8, q8w * n, __LINE__)(p.q8_scales, q8w / 32 * n * f32, __LINE__);
  // hd * n * 8 bytes is 2 * head_dim floats per token, the width of a ratio-4 compressor
  // projection.
  a(p.comp_kv, hd * n * 8, __LINE__)(p.comp_sc, hd * n * 8, __LINE__);
  a(p.index_comp_kv, n * 1024, __LINE__)(p.index_comp_sc, n * 1024, __LINE__);
  a(p.index_q, n * 32768, __LINE__)(p.index_weights, n * 256, __LINE__);
  a(p.index_scores, size_t(stride) * n * f32, __LINE__)(p.index_topk, n * 2048, __LINE__);
  // The context's F16 staging buffer holds q8w halves per token, and its size is recorded in
  // prefill_f16_capacity.
  a(ctx->d_prefill_f16, q8w * n * 2, __LINE__);
  if (!a.ok()) {
    ds4_gpu_prefill_free(ctx);
    return -1;
  }
  ctx->prefill_f16_capacity = q8w * n;
  p.score_stride = stride;
  p.q8_width = int32_t(q8w);
  // Warm-up runs on the new buffers before capacity is set.
  warm_up(ctx, s, n_tok);
  p.capacity = n_tok;
  p.pair_capacity = int32_t(pairs);
  return 0;
}

double ds4_gpu_prefill_timer(const Ds4GpuContext* ctx, int32_t which) {
  const Ds4DecodeState* s = ds4_state(const_cast<Ds4GpuContext*>(ctx));
  if (s == nullptr) return 0.0;
  // Any value of which other than 0 or 1 reads timer 2.
  return s->prefill.timers[size_t(which == 0 ? 0 : which == 1 ? 1 : 2)];
}

void ds4_gpu_prefill_count_add(Ds4GpuContext* ctx, int64_t n) {
  Ds4DecodeState* s = ds4_state(ctx);
  // Adds n to the prefill's route counter; release does not reset it.
  if (s != nullptr) s->prefill.route_counter += n;
}
