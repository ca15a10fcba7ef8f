// The ends of a batched prefill (the token embedding with the buffer sizing and the profile
// start, and the last token's logits with the profile line), the batched 4-bit product every
// projection goes through, and the profile marks.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "backends/qwen35moe/gpu/q35_decode.h"
#include "backends/qwen35moe/gpu/q35_gpu_decode.h"
#include "backends/qwen35moe/gpu/q35_prefill.h"
#include "backends/qwen35moe/gpu/q35_sizes.h"

namespace parvelin::qwen35moe {
namespace {

// Starts and finishes a batched prefill on the GPU, and provides the batched 4-bit weight product
// that the projections use. q35_prefill_begin checks its arguments, grows the prefill buffers when
// needed, starts the optional profile, uploads the tokens and embeds them into the batched
// residual. Per-layer work follows, and q35_prefill_end copies the last token's residual row into
// the decode residual stream, computes its logits and, when profiling, prints one line of phase
// times. Each profile mark waits for the main stream and adds the time since the previous mark to
// one phase, so the phases are wall-clock slices between marks.
double ms_since(std::chrono::steady_clock::time_point from) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - from).count();
}

// The tiled kernel gives each block 64 rows by 64 tokens with 32x4 threads, and the other kernel 8
// rows by 8 tokens with 32x8 threads; both grids round up, so rows=2048 and n=100 give a tiled
// grid of (32, 2).
template <bool kFast>
hipError_t launch_product(bool tiled_kernel, hipStream_t stream, const uint8_t* weights,
                          const int8_t* q8, const float* scales, float* out, int rows, int cols,
                          int n) {
  const auto r = static_cast<uint32_t>(rows);
  const auto t = static_cast<uint32_t>(n);
  if (tiled_kernel) {
    return launch_q35_kernel_rocmfp4_matmul_batch_wmma<kFast>(dim3((r + 63) / 64, (t + 63) / 64),
                                                              dim3(32, 4), stream, weights, q8,
                                                              scales, out, rows, cols, n);
  }
  return launch_q35_kernel_rocmfp4_matvec_batch<kFast>(
      dim3((r + 7) / 8, (t + 7) / 8), dim3(32, 8), stream, weights, q8, scales, out, rows, cols, n);
}

// Waits for the main stream before the profile's clock starts; a failure leaves it off.
bool start_profile(QwenGpuContext& ctx) {
  PrefillProfile& profile = ctx.prefill_profile;
  // Phase totals are cleared on every prefill, so a profile line never includes an earlier
  // prefill's time.
  profile.ms.fill(0.0);
  // Stays off unless the wait below succeeds; an unset variable returns true so the prefill runs
  // unprofiled.
  profile.on = false;
  // Set to anything, the empty text included, turns profiling on.
  if (std::getenv("PARVELIN_QWEN_PREFILL_PROFILE") == nullptr) return true;
  // The wait keeps work queued before this prefill from being charged to the embedding phase.
  if (!q35_hip_ok(ctx, hipStreamSynchronize(ctx.main_stream), "starting Qwen prefill profile")) {
    return false;
  }
  profile.on = true;
  profile.mark = std::chrono::steady_clock::now();
  return true;
}

void write_profile_line(const QwenGpuContext& ctx, int32_t n) {
  const auto& ms = ctx.prefill_profile.ms;
  // The printed total is the sum of the phase totals, not a separate clock.
  double total = 0;
  for (double v : ms) total += v;
  std::fprintf(stderr,
               "GPU: Qwen prefill profile tokens=%d embed_ms=%.3f attention_ms=%.3f "
               "ffn_norm_ms=%.3f router_shared_ms=%.3f routed_io_ms=%.3f residual_ms=%.3f "
               "head_ms=%.3f total_ms=%.3f\n",
               n, ms[kEmbedPhase], ms[kAttentionPhase], ms[kFfnNormPhase], ms[kRouterSharedPhase],
               ms[kRoutedIoPhase], ms[kResidualPhase], ms[kHeadPhase], total);
}

int32_t end(QwenGpuContext& ctx, int32_t n, float* out, int32_t vocab) {
  const QwenShape& s = ctx.shape;
  // A capacity below n means the buffers were not sized for this batch by q35_prefill_begin.
  if (n <= 0 || !ctx.prepared || vocab < 0 || static_cast<uint32_t>(vocab) != s.vocab ||
      out == nullptr || ctx.prefill.capacity < n) {
    return q35_fail(ctx, "invalid Qwen batched prefill end call");
  }
  // The last token's row starts n - 1 rows in: n=5 and embedding=2048 give an offset of 8192
  // floats.
  const float* last = ctx.prefill.residual.get() + uint64_t(n - 1) * s.embedding;
  // The copy is embedding floats of 4 bytes each, queued on the main stream ahead of the logits
  // work.
  if (!q35_hip_ok(ctx,
                  hipMemcpyAsync(ctx.residual_stream.get(), last, uint64_t{s.embedding} * 4,
                                 hipMemcpyDeviceToDevice, ctx.main_stream),
                  "copying final prefill state")) {
    return -1;
  }
  ctx.head_input_ready = false;
  if (q35_gpu_logits(&ctx, out, vocab) != 0) return -1;
  // Without profiling there is no head mark and no profile line.
  if (!ctx.prefill_profile.on) return 0;
  // The head phase covers the final-state copy and the logits.
  if (!q35_prefill_profile_mark(ctx, kHeadPhase)) return -1;
  write_profile_line(ctx, n);
  return 0;
}

}  // namespace

bool q35_prefill_profile_mark(QwenGpuContext& ctx, PrefillPhase phase) {
  PrefillProfile& profile = ctx.prefill_profile;
  // Marks cost nothing and always succeed while profiling is off.
  if (!profile.on) return true;
  // Kernels are queued asynchronously, so without this wait the time would measure only the
  // launches; a failed wait turns profiling off for the rest of the prefill.
  if (hipError_t e = hipStreamSynchronize(ctx.main_stream); e != hipSuccess) {
    profile.on = false;
    q35_set_hip_error(ctx, "synchronizing Qwen prefill profile", e);
    return false;
  }
  // The += lets a phase that recurs in every layer accumulate, and resetting the mark starts the
  // next phase's slice here.
  profile.ms[phase] += ms_since(profile.mark);
  profile.mark = std::chrono::steady_clock::now();
  return true;
}

bool q35_rocmfp4_matmul_batch(QwenGpuContext& ctx, hipStream_t stream, std::string_view name,
                              const int8_t* q8, const float* scales, float* out, int rows, int cols,
                              int n) {
  const ResidentTensor* t = q35_require_resident(ctx, name);
  if (t == nullptr) return false;
  // Batches at or above kPrefillBatchThreshold take the tiled kernel, smaller ones the 8x8 kernel.
  const bool tiled_kernel = n >= kPrefillBatchThreshold;
  // The tiled kernel reads a matrix whose rows come in whole tiles as its tiled copy.
  const uint8_t* weights =
      tiled_kernel && t->tiled_copy ? t->tiled_copy.get() : t->device_copy.get();
  // Tensors that q35_is_plain_rocmfp4 accepts take the kFast=false instantiation, all others
  // kFast=true.
  const hipError_t e =
      q35_is_plain_rocmfp4(name)
          ? launch_product<false>(tiled_kernel, stream, weights, q8, scales, out, rows, cols, n)
          : launch_product<true>(tiled_kernel, stream, weights, q8, scales, out, rows, cols, n);
  return q35_hip_ok(ctx, e, std::string(name) + " batched ROCmFP4 matvec");
}

int32_t q35_prefill_begin(QwenGpuContext& ctx, const uint32_t* tokens, int32_t n,
                          int32_t position) {
  // The last check is written as a subtraction so that position + n cannot overflow: with 4096
  // context tokens, position 4000 and n=100, only 96 remain and the call fails.
  if (position < 0 || n <= 0 || tokens == nullptr || !ctx.prepared ||
      position >= ctx.context_tokens || ctx.context_tokens - position < n) {
    return q35_fail(ctx, "invalid Qwen batched prefill begin call");
  }
  // Every token is checked on the host before any upload, so nothing is queued for a bad batch.
  for (int32_t i = 0; i < n; ++i) {
    if (tokens[i] >= ctx.shape.vocab) {
      return q35_fail(ctx, "Qwen prefill token is outside the vocabulary");
    }
  }
  // The buffers only grow: a batch that fits the current capacity reuses them.
  if (ctx.prefill.capacity < n) {
    if (ctx.prefill.capacity > 0) {
      // Work queued earlier may still use the old buffers, so the stream is drained before they
      // are released.
      if (!q35_hip_ok(ctx, hipStreamSynchronize(ctx.main_stream),
                      "synchronizing before prefill scratch resize")) {
        return -1;
      }
      // The old buffers are released before the larger ones are allocated.
      ctx.prefill = PrefillBuffers{};
    }
    if (!q35_allocate_prefill_buffers(ctx, n)) return -1;
  }
  // Cleared before start_profile so the logits at the end are not profiled as a decode token.
  ctx.profiling_token = false;  // the logits at the end are not a decode token's
  if (!start_profile(ctx)) return -1;
  const ResidentTensor* table = q35_require_resident(ctx, "token_embd.weight");
  if (table == nullptr) return -1;
  PrefillBuffers& b = ctx.prefill;
  const auto count = static_cast<uint32_t>(n);
  // The tokens go into the selected-experts buffer, 4 bytes each, which serves as their device
  // copy until routing overwrites it; the embedding kernel then uses 8 blocks of 256 threads per
  // token and reads the table as 16-bit values.
  if (!q35_hip_ok(ctx,
                  hipMemcpyAsync(b.selected_experts.get(), tokens, uint64_t{count} * 4,
                                 hipMemcpyHostToDevice, ctx.main_stream),
                  "uploading batched embedding tokens") ||
      !q35_hip_ok(ctx,
                  launch_q35_kernel_embed_batch(
                      dim3(8, count), dim3(256), ctx.main_stream, b.residual.get(),
                      reinterpret_cast<const uint16_t*>(table->device_copy.get()),
                      b.selected_experts.get(), static_cast<int>(ctx.shape.embedding), n),
                  "batched embedding lookup")) {
    return -1;
  }
  return q35_prefill_profile_mark(ctx, kEmbedPhase) ? 0 : -1;
}

int32_t q35_prefill_end(QwenGpuContext& ctx, int32_t n, float* out, int32_t vocab) {
  // Profiling is switched off whether end succeeds or fails.
  const int32_t result = end(ctx, n, out, vocab);
  ctx.prefill_profile.on = false;
  return result;
}

}  // namespace parvelin::qwen35moe
