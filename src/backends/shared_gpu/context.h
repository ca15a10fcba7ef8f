// The GPU host context that the GLM-5.2 and DeepSeek-4 backends share: one record per loaded
// model owning its streams, events, BLAS handles, kernel catalog handle, device buffers and the
// first recorded error. Both backends use this one declaration; `family` says whose copy of the
// host code a context belongs to (g52_gpu_* or ds4_gpu_* entry points, see g52_gpu.h and
// ds4_gpu.h), where the two differ.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "backends/shared_gpu/lt_plan.h"
#include "backends/shared_gpu/step_limits.h"
#include "gpu/blas.h"
#include "gpu/hip.h"
#include "kernels/kernel_catalog.h"

namespace parvelin::shared_gpu {

enum class Family { Glm, Ds4 };

struct GpuContext;
struct StagedExperts;

inline constexpr int kMaxLtPlans = 32;

struct GpuContext {
  Family family = Family::Glm;
  int32_t device = 0;
  bool unified_memory = false;
  int32_t status = 0;
  char error[256] = {};
  KernelCatalogHandle catalog = nullptr;
  hipStream_t stream = nullptr;
  hipStream_t shared_stream = nullptr;
  hipblasHandle_t blas = nullptr;
  bool blas_ready = false;
  hipblasLtHandle_t blaslt = nullptr;
  bool blaslt_ready = false;
  hipEvent_t batch_event[2] = {};
  hipEvent_t shared_event = nullptr;

  void* d_expert_staging = nullptr;
  float* d_gate = nullptr;
  float* d_up = nullptr;
  float* d_down = nullptr;
  float* d_expert_weights = nullptr;
  float* d_ffn_out = nullptr;
  uint64_t* d_expert_ptrs = nullptr;
  uint64_t h_expert_ptrs[kMaxStepExperts] = {};

  void** registered_host = nullptr;
  void** registered_device = nullptr;
  int32_t registered_count = 0;

  int32_t n_layers = 0;
  int32_t n_embd = 0;
  int32_t n_ff_expert = 0;
  int32_t n_experts_total = 0;
  int32_t n_experts_used = 0;

  bool uploaded = false;
  bool glm_ready = false;
  bool glm_started = false;
  bool ds4_ready = false;
  bool ds4_started = false;

  void* expert_runtime = nullptr;
  int32_t cache_target_mb = -1;
  int32_t* moe_row_of_layer = nullptr;
  int32_t moe_rows = 0;
  uint32_t* freq_counts = nullptr;
  bool freq_enabled = false;

  void* miss_slab = nullptr;
  int32_t miss_slab_slots = 0;
  uint64_t miss_slab_slot_bytes = 0;

  int32_t debug_level = 0;
  bool glm_f32_weights = false;
  bool ds4_f16_hipblas = true;

  // Input of the routed experts of one step: the DeepSeek-4 upload allocates it, the GLM-5.2
  // upload points it at its FFN input.
  float* d_ds4_h = nullptr;

  // Device weights and global buffers of the model upload, and its pinned host buffers, freed
  // last (after the family state) by release.
  std::vector<void*> upload_device_buffers;
  std::vector<void*> upload_pinned_buffers;

  // ---- GLM-5.2 state (decode buffers, prefill scratch and projection plans) ----
  void* d_glm_norm_q8 = nullptr;  // Q8_K copy of the expert input, one row of n_embd
  void* d_glm_gate_q8 = nullptr;  // Q8_K rows of the gate activations, one per expert
  float* d_glm_ffn_in = nullptr;
  float* d_glm_kv = nullptr;  // latent KV cache of every layer
  size_t d_glm_kv_bytes = 0;
  void* d_glm_idx_kv = nullptr;  // indexer key cache of every layer
  size_t d_glm_idx_kv_bytes = 0;
  int32_t glm_idx_last_pos = -1;  // the decode layer's remembered indexer position
  int32_t glm_pf_chunk_pos = 0;   // the prefill attention's remembered chunk
  int32_t glm_pf_chunk_n = -1;
  int32_t glm_pf_topk_layer = -1;
  int32_t glm_absorb_blas = 0;  // the prefill's hipBLAS absorption: 0 untried, 1 works, -1 not
  void* blaslt_workspace = nullptr;
  uint64_t blaslt_workspace_bytes = 0;
  GlmLtPlan glm_lt_plans[kMaxLtPlans] = {};
  int32_t glm_lt_plan_count = 0;
  // The GLM-5.2 upload's decode weights and work buffers, owned here so that release frees them.
  std::shared_ptr<void> glm_decode;

  // ---- DeepSeek-4 state (decode state, prefill scratch and the MXFP4 expert path) ----
  hipEvent_t ds4_layer_event = nullptr;
  float* d_ds4_mla_kv = nullptr;
  size_t d_ds4_mla_kv_bytes = 0;
  float* d_ds4_comp_kv = nullptr;
  size_t d_ds4_comp_kv_bytes = 0;
  float* d_ds4_comp_state_kv = nullptr;
  size_t d_ds4_comp_state_kv_bytes = 0;
  float* d_ds4_comp_state_score = nullptr;
  size_t d_ds4_comp_state_score_bytes = 0;
  float* d_ds4_index_kv = nullptr;
  size_t d_ds4_index_kv_bytes = 0;
  float* d_ds4_index_state_kv = nullptr;
  size_t d_ds4_index_state_kv_bytes = 0;
  float* d_ds4_index_state_score = nullptr;
  size_t d_ds4_index_state_score_bytes = 0;
  std::vector<int32_t> ds4_comp_counts;   // compressed entries per layer
  std::vector<int32_t> ds4_index_counts;  // indexer entries per layer
  bool ds4_decode_shared_pending = false;
  bool ds4_prefill_shared_pending = false;
  int8_t* d_mxfp4_input_q8 = nullptr;
  float* d_mxfp4_input_scales = nullptr;
  int8_t* d_mxfp4_mid_q8 = nullptr;
  float* d_mxfp4_mid_scales = nullptr;
  int (*mxfp4_experts)(GpuContext& ctx, const StagedExperts& step) = nullptr;
  // The SwiGLU input clamp of a DeepSeek-4 image that carries one (0: none), and the backend's
  // launcher of the clamped product gate[i] = SwiGLU(gate[i], up[i]), both set by its upload.
  float swiglu_clamp = 0.0f;
  void (*swiglu_clamped)(hipStream_t stream, float* gate, const float* up, int32_t n,
                         float clamp) = nullptr;
  uint16_t* d_prefill_f16 = nullptr;  // F16 input scratch of the half-precision GEMM
  uint64_t prefill_f16_capacity = 0;  // values it holds
  // The DeepSeek-4 upload's decode weights and work buffers, owned here so that release frees
  // them.
  std::shared_ptr<void> ds4_decode;
};

// ---- Error convention ----

// Records (code, "operation: detail") unless an error is already recorded; a null operation
// reads "native operation", a null detail "unknown error". Text truncated to 255 characters.
void native_error(GpuContext* ctx, int32_t code, const char* operation, const char* detail);
// A HIP call of the host code: on failure prints "GPU error at file:line: text", records
// (code, "call: text") as the context's first error and returns false.
bool hip_call_ok(GpuContext* ctx, hipError_t e, const char* call, const char* file, int line);

// ---- Settings, read through the owning backend's settings overlay ----

const char* setting_lookup(Family family, const char* name);
// Present and its leading integer > 0.
bool setting_on(Family family, const char* name);
// Present and its leading integer exactly 0.
bool setting_off(Family family, const char* name);
// The leading base-10 integer of the value (0 without digits), or `fallback` when absent.
int32_t setting_int(Family family, const char* name, int32_t fallback);

// ---- Lifetime and the shared routines (g52_gpu_* / ds4_gpu_* forward here) ----

GpuContext* init(Family family, int32_t device);
void release(GpuContext* ctx);
int set_device(GpuContext* ctx);
int32_t last_error(GpuContext* ctx, char* buffer, size_t size);
int32_t device_arch(int32_t device, char* buffer, size_t size);
void sync(GpuContext* ctx);
int miss_slab_reserve(GpuContext* ctx, int32_t slots, uint64_t slot_bytes);
void* miss_slab_upload(GpuContext* ctx, int32_t slot, const void* host, uint64_t bytes);

// Releases the per-model state of one family (decode state, prefill scratch, upload buffers);
// part of release, callable on partly built state.
void release_glm_state(GpuContext& ctx);
void release_ds4_state(GpuContext& ctx);

}  // namespace parvelin::shared_gpu

using GlmGpuContext = parvelin::shared_gpu::GpuContext;
using Ds4GpuContext = parvelin::shared_gpu::GpuContext;
