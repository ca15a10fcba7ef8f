// Reset of the model state to "no tokens" and truncation of the remembered shortcuts.
#include <algorithm>

#include "backends/shared_gpu/expert_bridge.h"

namespace parvelin::shared_gpu {
namespace {

void zero(GpuContext& ctx, void* buffer, size_t bytes) {
  if (buffer != nullptr && bytes != 0) hipMemsetAsync(buffer, 0, bytes, ctx.stream);
}

void forget_glm_shortcuts(GpuContext& ctx) {
  ctx.glm_idx_last_pos = -1;
  ctx.glm_pf_chunk_n = -1;
  ctx.glm_pf_chunk_pos = 0;
  ctx.glm_pf_topk_layer = -1;
}

}  // namespace

void reset(GpuContext* ctx) {
  if (ctx == nullptr || !ctx->uploaded) return;
  if (set_device(ctx) != 0) return;
  if (ctx->ds4_ready) {
    zero(*ctx, ctx->d_ds4_mla_kv, ctx->d_ds4_mla_kv_bytes);
    if (ctx->d_ds4_comp_kv != nullptr) {
      zero(*ctx, ctx->d_ds4_comp_kv, ctx->d_ds4_comp_kv_bytes);
      zero(*ctx, ctx->d_ds4_comp_state_kv, ctx->d_ds4_comp_state_kv_bytes);
      zero(*ctx, ctx->d_ds4_comp_state_score, ctx->d_ds4_comp_state_score_bytes);
      std::fill(ctx->ds4_comp_counts.begin(), ctx->ds4_comp_counts.end(), 0);
    }
    if (ctx->d_ds4_index_kv != nullptr) {
      zero(*ctx, ctx->d_ds4_index_kv, ctx->d_ds4_index_kv_bytes);
      zero(*ctx, ctx->d_ds4_index_state_kv, ctx->d_ds4_index_state_kv_bytes);
      zero(*ctx, ctx->d_ds4_index_state_score, ctx->d_ds4_index_state_score_bytes);
      std::fill(ctx->ds4_index_counts.begin(), ctx->ds4_index_counts.end(), 0);
    }
  }
  if (ctx->glm_ready && ctx->d_glm_kv != nullptr) {
    zero(*ctx, ctx->d_glm_kv, ctx->d_glm_kv_bytes);
    zero(*ctx, ctx->d_glm_idx_kv, ctx->d_glm_idx_kv_bytes);
    forget_glm_shortcuts(*ctx);
  }
  if (ctx->family == Family::Ds4) {
    ctx->ds4_decode_shared_pending = false;
    ctx->ds4_prefill_shared_pending = false;
  }
  hipStreamSynchronize(ctx->stream);
  hipStreamSynchronize(ctx->shared_stream);
}

int truncate_prefix(GpuContext* ctx) {
  if (ctx == nullptr || !ctx->uploaded) return -1;
  if (ctx->family == Family::Glm) {
    if (!ctx->glm_ready) return -1;
    if (set_device(ctx) != 0) return -1;
    forget_glm_shortcuts(*ctx);
    return 0;
  }
  if (!ctx->ds4_ready) return -1;
  if (set_device(ctx) != 0) return -1;
  std::fill(ctx->ds4_comp_counts.begin(), ctx->ds4_comp_counts.end(), 0);
  std::fill(ctx->ds4_index_counts.begin(), ctx->ds4_index_counts.end(), 0);
  return 0;
}

}  // namespace parvelin::shared_gpu
