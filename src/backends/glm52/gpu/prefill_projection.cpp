// The projections of the batched prefill: Y = W X for every token of a chunk. F32 weights run
// per token; Q8_0 weights use the int8 batch kernels when hipBLASLt is not in play; everything
// else multiplies F16 copies of W and X with F32 accumulation, through a cached (and, from its
// seventh run, tuned) hipBLASLt plan for chunks of 256 tokens or more, else hipblasGemmEx.
#include <cstdio>
#include <limits>

#include "backends/glm52/gpu/glm_device_state.h"
#include "backends/glm52/gpu/glm_prefill_gpu.h"
#include "backends/shared_gpu/context.h"
#include "backends/shared_gpu/launch.h"
#include "settings/setting_keys.h"

namespace parvelin::glm52 {
namespace {

using shared_gpu::Family;
using shared_gpu::GlmLtPlan;
using shared_gpu::GpuContext;

// Type codes as passed in `type`; only these five reach a projection, as glm_prefill_projects
// checks.
constexpr int32_t kF32 = 0, kF16 = 1, kQ8_0 = 8, kQ5K = 13, kQ6K = 14;
// Below this many tokens the F16 path goes straight to hipblasGemmEx, and Q8_0 weights may use the
// int8 batch kernels.
constexpr int32_t kLtMinTokens = 256;
constexpr int32_t kTuneAfterUses = 5;  // tuning runs on the seventh use of a plan
// Tuning times at most this many of a plan's candidates, in heuristic order, which bounds its cost
// on shapes with many candidates.
constexpr int32_t kMaxTimedCandidates = 8;
constexpr double kMiB = 1024.0 * 1024.0;

bool off(const char* key) { return shared_gpu::setting_off(Family::Glm, key); }

// These statuses mean a candidate cannot run this problem, so tuning moves on to the next
// candidate instead of aborting.
bool skippable(hipblasStatus_t st) {
  return st == HIPBLAS_STATUS_INVALID_VALUE || st == HIPBLAS_STATUS_NOT_SUPPORTED ||
         st == HIPBLAS_STATUS_ARCH_MISMATCH;
}

// The two dense-MLP shapes of the full-size model, whose tuning never paid off.
bool never_tuned(const GlmLtPlan& p) {
  return (p.m == 12288 && p.k == 6144) || (p.m == 6144 && p.k == 12288);
}

// Creates the plan's descriptor, layouts and candidates; state stays -1 when any step fails or
// no candidate fits the workspace.
void create_plan(GpuContext* ctx, GlmLtPlan& p, int32_t m, int32_t n, int32_t k) {
  // The plan is reset before it is filled, so a slot starts from default fields with no
  // candidates.
  p = GlmLtPlan{};
  p.m = m;
  p.n = n;
  p.k = k;
  // W is stored as m rows of k values, which column-major order reads as a k x m matrix, hence
  // TRANSA. X is n tokens of k values, a k x n matrix used as is. Y is m x n with leading
  // dimension m, so each token's m outputs are contiguous. Example: m=6144, k=12288, n=512 gives Y
  // as 512 rows of 6144 floats.
  const hipblasOperation_t ta = HIPBLAS_OP_T, tb = HIPBLAS_OP_N;
  // The && chain stops at the first failing call, so cleanup only meets the handles created so
  // far.
  const bool made = hipblasLtMatmulDescCreate(&p.desc, HIPBLAS_COMPUTE_32F, HIP_R_32F) ==
                        HIPBLAS_STATUS_SUCCESS &&
                    hipblasLtMatmulDescSetAttribute(p.desc, HIPBLASLT_MATMUL_DESC_TRANSA, &ta,
                                                    sizeof ta) == HIPBLAS_STATUS_SUCCESS &&
                    hipblasLtMatmulDescSetAttribute(p.desc, HIPBLASLT_MATMUL_DESC_TRANSB, &tb,
                                                    sizeof tb) == HIPBLAS_STATUS_SUCCESS &&
                    hipblasLtMatrixLayoutCreate(&p.a, HIP_R_16F, uint64_t(k), uint64_t(m), k) ==
                        HIPBLAS_STATUS_SUCCESS &&
                    hipblasLtMatrixLayoutCreate(&p.b, HIP_R_16F, uint64_t(k), uint64_t(n), k) ==
                        HIPBLAS_STATUS_SUCCESS &&
                    hipblasLtMatrixLayoutCreate(&p.c, HIP_R_32F, uint64_t(m), uint64_t(n), m) ==
                        HIPBLAS_STATUS_SUCCESS &&
                    hipblasLtMatrixLayoutCreate(&p.d, HIP_R_32F, uint64_t(m), uint64_t(n), m) ==
                        HIPBLAS_STATUS_SUCCESS;
  if (!made) {
    shared_gpu::hipblaslt_cleanup(p);
    return;
  }
  hipblasLtMatmulPreference_t pref = nullptr;
  const uint64_t limit = ctx->blaslt_workspace_bytes;
  hipblasLtMatmulHeuristicResult_t results[shared_gpu::kMaxLtCandidates] = {};
  int returned = 0;
  bool asked = hipblasLtMatmulPreferenceCreate(&pref) == HIPBLAS_STATUS_SUCCESS;
  if (asked) {
    asked = hipblasLtMatmulPreferenceSetAttribute(pref, HIPBLASLT_MATMUL_PREF_MAX_WORKSPACE_BYTES,
                                                  &limit, sizeof limit) == HIPBLAS_STATUS_SUCCESS &&
            hipblasLtMatmulAlgoGetHeuristic(ctx->blaslt, p.desc, p.a, p.b, p.c, p.d, pref,
                                            shared_gpu::kMaxLtCandidates, results,
                                            &returned) == HIPBLAS_STATUS_SUCCESS;
  }
  if (pref != nullptr) hipblasLtMatmulPreferenceDestroy(pref);
  // Candidates keep the heuristic's order, so candidates[0], chosen below, is its first pick.
  // Candidates that failed, or that need more than the context's workspace, are dropped, because
  // run_plan always passes blaslt_workspace.
  for (int i = 0; asked && i < returned && i < shared_gpu::kMaxLtCandidates; ++i) {
    if (results[i].state != HIPBLAS_STATUS_SUCCESS || results[i].workspaceSize > limit) continue;
    p.candidates[p.candidate_count++] = {results[i].algo, results[i].workspaceSize};
  }
  if (p.candidate_count == 0) {
    shared_gpu::hipblaslt_cleanup(p);
    return;
  }
  // Until tuning replaces it, the plan runs the heuristic's first candidate.
  p.algo = p.candidates[0].algo;
  p.workspace_bytes = p.candidates[0].workspace_bytes;
  p.state = 1;
  std::fprintf(stderr,
               "GLM prefill hipBLASLt plan: M=%d N=%d K=%d candidates=%d workspace=%.1f MiB\n", m,
               n, k, p.candidate_count, double(p.workspace_bytes) / kMiB);
}

// The plan of the shape, created on first use; null when the table is full or the plan is
// unusable.
GlmLtPlan* plan_for(GpuContext* ctx, int32_t m, int32_t n, int32_t k) {
  // Plans are keyed by the full (m, n, k). A shape whose plan failed stays in the table with state
  // not 1, so it is never rebuilt, and its callers fall back to hipblasGemmEx.
  for (int i = 0; i < ctx->glm_lt_plan_count; ++i) {
    GlmLtPlan& p = ctx->glm_lt_plans[i];
    if (p.m == m && p.n == n && p.k == k) return p.state == 1 ? &p : nullptr;
  }
  // With the table full, new shapes get no plan and use hipblasGemmEx.
  if (ctx->glm_lt_plan_count >= shared_gpu::kMaxLtPlans) return nullptr;
  GlmLtPlan& p = ctx->glm_lt_plans[ctx->glm_lt_plan_count++];
  create_plan(ctx, p, m, n, k);
  return p.state == 1 ? &p : nullptr;
}

hipblasStatus_t run_plan(GpuContext* ctx, const GlmLtPlan& p, const hipblasLtMatmulAlgo_t& algo,
                         uint64_t workspace_bytes, const void* a, const void* b, void* c) {
  // With beta zero, C is not read; c is passed as both C and D, so the result lands in c.
  const float alpha = 1.0f, beta = 0.0f;
  return hipblasLtMatmul(ctx->blaslt, p.desc, &alpha, a, p.a, b, p.b, &beta, c, p.c, c, p.d, &algo,
                         ctx->blaslt_workspace, size_t(workspace_bytes), ctx->stream);
}

// The F16 weight to multiply: as stored, or dequantised into the scratch; null when refused.
const uint16_t* f16_weight(GpuContext* ctx, GlmPrefillScratch& s, const void* w, int32_t type,
                           int32_t m, int32_t k) {
  // F16 weights are used in place and need no scratch room.
  if (type == kF16) return static_cast<const uint16_t*>(w);
  // m*k counts halves, the unit of w16_capacity. A weight too large for the scratch is refused
  // rather than partly dequantised.
  if (uint64_t(m) * uint64_t(k) > s.w16_capacity) return nullptr;
  switch (type) {
    case kQ6K:
      shared_gpu::launch_q6k_dequant_to_f16(ctx, ctx->stream, s.w16, w, m, k);
      return s.w16;
    case kQ5K:
      shared_gpu::launch_q5k_dequant_to_f16(ctx, ctx->stream, s.w16, w, m, k);
      return s.w16;
    case kQ8_0:
      shared_gpu::launch_q8_0_dequant_to_f16(ctx, ctx->stream, s.w16, w, m, k);
      return s.w16;
    default:
      return nullptr;
  }
}

}  // namespace

// A true answer means glm_hipblaslt_project has a path for weights of this type.
bool glm_prefill_projects(int32_t type) {
  // F32 runs per token and F16 as stored; the rest are the types f16_weight converts.
  return type == kF32 || type == kF16 || type == kQ8_0 || type == kQ5K || type == kQ6K;
}

void hipblaslt_tune(GlmGpuContext* ctx, GlmLtPlan& plan, const void* a, const void* b, void* c) {
  // With fewer than two candidates there is nothing to compare, so the plan is marked tuned and is
  // never timed. The same holds when tuning is switched off.
  if (plan.candidate_count < 2 || off(settings::kGlmPrefillHipblasltTuneKey)) {
    plan.tuned = true;
    return;
  }
  hipEvent_t start = nullptr, stop = nullptr;
  // On event failure the plan stays untuned, so a later use tries tuning again.
  if (hipEventCreate(&start) != hipSuccess || hipEventCreate(&stop) != hipSuccess) {
    if (start != nullptr) hipEventDestroy(start);
    return;
  }
  auto done = [&] {
    hipEventDestroy(start);
    hipEventDestroy(stop);
  };
  auto fail = [&](int32_t code, const char* operation, const char* detail) {
    shared_gpu::native_error(ctx, code, operation, detail);
    done();
  };
  const int32_t timed = std::min(plan.candidate_count, kMaxTimedCandidates);
  float best = std::numeric_limits<float>::infinity();
  int32_t winner = -1;
  // Each candidate runs once untimed as a warmup, then once between the two events. Both runs
  // write into c, which the caller's final run overwrites.
  for (int32_t i = 0; i < timed; ++i) {
    const shared_gpu::GlmLtCandidate& cand = plan.candidates[i];
    hipblasStatus_t st = run_plan(ctx, plan, cand.algo, cand.workspace_bytes, a, b, c);
    if (skippable(st)) continue;
    if (st != HIPBLAS_STATUS_SUCCESS) {
      std::fprintf(stderr,
                   "GLM prefill hipBLASLt candidate warmup failed: M=%d N=%d K=%d candidate=%d "
                   "status=%d\n",
                   plan.m, plan.n, plan.k, i, int(st));
      // fail reports the status through native_error and frees the events. The plan stays untuned
      // and keeps its current algorithm.
      return fail(int32_t(st), "hipBLASLt tuning warmup", "unexpected hipBLASLt status");
    }
    if (hipEventRecord(start, ctx->stream) != hipSuccess) {
      return fail(-1, "hipBLASLt tuning", "event record failed");
    }
    st = run_plan(ctx, plan, cand.algo, cand.workspace_bytes, a, b, c);
    if (skippable(st)) continue;
    if (st != HIPBLAS_STATUS_SUCCESS) {
      std::fprintf(stderr,
                   "GLM prefill hipBLASLt candidate timing failed: M=%d N=%d K=%d candidate=%d "
                   "status=%d\n",
                   plan.m, plan.n, plan.k, i, int(st));
      return fail(int32_t(st), "hipBLASLt tuning", "timed hipBLASLt operation failed");
    }
    if (hipEventRecord(stop, ctx->stream) != hipSuccess ||
        hipEventSynchronize(stop) != hipSuccess) {
      return fail(-1, "hipBLASLt tuning", "event synchronization failed");
    }
    float ms = 0.0f;
    if (hipEventElapsedTime(&ms, start, stop) != hipSuccess) {
      return fail(-1, "hipBLASLt tuning", "event timing failed");
    }
    // Strict less-than keeps the earlier candidate when times are equal.
    if (ms < best) {
      best = ms;
      winner = i;
    }
  }
  done();
  // With no runnable candidate, tuned stays false, so every later use past the threshold times the
  // candidates again.
  if (winner < 0) {
    std::fprintf(stderr,
                 "GLM prefill hipBLASLt tuning found no runnable candidate: M=%d N=%d K=%d\n",
                 plan.m, plan.n, plan.k);
    return;
  }
  plan.algo = plan.candidates[winner].algo;
  plan.workspace_bytes = plan.candidates[winner].workspace_bytes;
  plan.tuned = true;
  std::fprintf(stderr,
               "GLM prefill hipBLASLt tuned: M=%d N=%d K=%d candidate=%d/%d time=%.3fms "
               "workspace=%.1f MiB\n",
               plan.m, plan.n, plan.k, winner, timed, double(best),
               double(plan.workspace_bytes) / kMiB);
}

bool glm_hipblaslt_project(GlmGpuContext* ctx, const void* w, int32_t type, const float* x,
                           float* y, int32_t m, int32_t k, int32_t n) {
  GlmDecodeBuffers* b = glm_state(ctx);
  // The per-token scratch has room for prefill.capacity tokens only, so the chunk must fit the
  // capacity set by g52_gpu_glm_prefill_alloc.
  if (b == nullptr || w == nullptr || x == nullptr || y == nullptr || m < 1 || k < 1 || n < 1 ||
      n > b->prefill.capacity) {
    return false;
  }
  GlmPrefillScratch& s = b->prefill;
  // F32 weights are not batched: there is one matvec per token, and token t reads x at t*k and
  // writes y at t*m.
  if (type == kF32) {
    for (int32_t t = 0; t < n; ++t) {
      shared_gpu::matvec_dispatch(ctx, ctx->stream, w, kF32, x + size_t(t) * size_t(k),
                                  y + size_t(t) * size_t(m), m, k);
    }
    return true;
  }
  const size_t inputs = size_t(n) * size_t(k);
  // x16 must hold the n x k input as halves. The same check bounds the Q8_0 path, which reuses
  // x16.
  if (inputs > s.x16_capacity) return false;
  // lt decides two things: whether Q8_0 takes the int8 kernels, and whether the F16 product goes
  // through hipBLASLt.
  const bool lt = n >= kLtMinTokens && ctx->blaslt_ready && !off(settings::kGlmPrefillHipblasltKey);
  if (type == kQ8_0 && !lt && !off(settings::kGlmPrefillQ8Dp4aKey)) {
    // The Q8_0 path puts the int8 quantised inputs in the first n*k bytes of x16 and their float
    // scales right after them.
    auto* quants = reinterpret_cast<int8_t*>(s.x16);
    auto* scales = reinterpret_cast<float*>(quants + inputs);
    shared_gpu::launch_quantize_q8_batch(ctx, ctx->stream, x, quants, scales, k, n);
    shared_gpu::launch_q8_matvec_batch(ctx, ctx->stream, w, quants, scales, y, m, k, n);
    return true;
  }
  const uint16_t* w16 = f16_weight(ctx, s, w, type, m, k);
  if (w16 == nullptr) return false;
  shared_gpu::launch_f32_to_f16(ctx, ctx->stream, s.x16, x, int32_t(inputs));
  if (lt && !off(settings::kGlmPrefillHipblasltKey)) {
    if (GlmLtPlan* p = plan_for(ctx, m, n, k)) {
      // before is the use count prior to this call. When tuning succeeds, the run below already
      // uses the winning algorithm.
      const int32_t before = p->uses++;
      if (before > kTuneAfterUses && !p->tuned && !never_tuned(*p)) {
        hipblaslt_tune(ctx, *p, w16, s.x16, y);
      }
      const hipblasStatus_t st = run_plan(ctx, *p, p->algo, p->workspace_bytes, w16, s.x16, y);
      if (st == HIPBLAS_STATUS_SUCCESS) return true;
      std::fprintf(stderr, "GLM prefill hipBLASLt failed: M=%d N=%d K=%d status=%d\n", m, n, k,
                   int(st));
      // A failed run marks the plan unusable, so plan_for returns null for this shape from then
      // on, and this call falls through to hipblasGemmEx with the same inputs.
      p->state = -1;
    }
  }
  // The blas handle is bound to the context stream on every call, so the GEMM is ordered after the
  // conversions queued above.
  if (hipblasSetStream(ctx->blas, ctx->stream) != HIPBLAS_STATUS_SUCCESS) return false;
  const float alpha = 1.0f, beta = 0.0f;
  // This uses the same layout as the hipBLASLt plan: W transposed with leading dimension k, X with
  // k and Y with m, F16 inputs and F32 accumulation.
  return hipblasGemmEx(ctx->blas, HIPBLAS_OP_T, HIPBLAS_OP_N, m, n, k, &alpha, w16, HIP_R_16F, k,
                       s.x16, HIP_R_16F, k, &beta, y, HIP_R_32F, m, HIPBLAS_COMPUTE_32F,
                       HIPBLAS_GEMM_DEFAULT) == HIPBLAS_STATUS_SUCCESS;
}

}  // namespace parvelin::glm52
