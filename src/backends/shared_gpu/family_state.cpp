// Release of the per-family model state: the GLM-5.2 decode and prefill buffers and the
// DeepSeek-4 decode state and prefill scratch. Each pointer is freed once and cleared, so a
// partly built state releases cleanly.
#include "backends/shared_gpu/context.h"

namespace parvelin::shared_gpu {
namespace {

template <class T>
void free_and_clear(T*& pointer) {
  if (pointer != nullptr) hipFree(pointer);
  pointer = nullptr;
}

}  // namespace

void release_glm_state(GpuContext& ctx) {
  free_and_clear(ctx.d_glm_norm_q8);
  free_and_clear(ctx.d_glm_gate_q8);
  free_and_clear(ctx.d_glm_ffn_in);
  free_and_clear(ctx.d_glm_kv);
  free_and_clear(ctx.d_glm_idx_kv);
  ctx.d_glm_kv_bytes = 0;
  ctx.d_glm_idx_kv_bytes = 0;
  ctx.glm_decode.reset();
  ctx.d_ds4_h = nullptr;  // pointed at d_glm_ffn_in, never owned here
  ctx.glm_ready = false;
  ctx.glm_started = false;
}

void release_ds4_state(GpuContext& ctx) {
  free_and_clear(ctx.d_ds4_h);
  free_and_clear(ctx.d_ds4_mla_kv);
  free_and_clear(ctx.d_ds4_comp_kv);
  free_and_clear(ctx.d_ds4_comp_state_kv);
  free_and_clear(ctx.d_ds4_comp_state_score);
  free_and_clear(ctx.d_ds4_index_kv);
  free_and_clear(ctx.d_ds4_index_state_kv);
  free_and_clear(ctx.d_ds4_index_state_score);
  ctx.d_ds4_mla_kv_bytes = ctx.d_ds4_comp_kv_bytes = ctx.d_ds4_comp_state_kv_bytes = 0;
  ctx.d_ds4_comp_state_score_bytes = ctx.d_ds4_index_kv_bytes = 0;
  ctx.d_ds4_index_state_kv_bytes = ctx.d_ds4_index_state_score_bytes = 0;
  ctx.ds4_comp_counts.clear();
  ctx.ds4_index_counts.clear();
  free_and_clear(ctx.d_mxfp4_input_q8);
  free_and_clear(ctx.d_mxfp4_input_scales);
  free_and_clear(ctx.d_mxfp4_mid_q8);
  free_and_clear(ctx.d_mxfp4_mid_scales);
  free_and_clear(ctx.d_prefill_f16);
  ctx.prefill_f16_capacity = 0;
  ctx.ds4_decode.reset();
  ctx.ds4_ready = false;
  ctx.ds4_started = false;
}

}  // namespace parvelin::shared_gpu
