// Pieces of one decode token shared by the decode entries: the 4-bit matrix-vector dispatch, the
// two token mixers, the shared expert and the up-front lookup of a layer's tensors.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "backends/qwen35moe/gpu/q35_context.h"

namespace parvelin::qwen35moe {

inline constexpr float kDecodeNormEps = 1e-6f;

// "blk.<layer>."
std::string q35_layer_prefix(uint32_t layer);

// The key and value projections are stored with one scale per 16 values (ROCmFP4), every other
// matrix with one per 32 (ROCmFP4_FAST).
bool q35_is_plain_rocmfp4(std::string_view name);

// out[r] = W[r] . x for a resident ROCmFP4 (attn_k / attn_v) or ROCmFP4_FAST matrix of rows x
// cols and the Q8 vector x, queued on `stream`; the launch shape follows the matrix shape. A
// refused launch stores "<name> ROCmFP4 matvec: <HIP error>".
bool q35_rocmfp4_matvec(QwenGpuContext& ctx, hipStream_t stream, std::string_view name,
                        const uint8_t* weights, const int8_t* q8, const float* scales, float* out,
                        int rows, int cols);
// The same for a resident tensor found by name, on the main stream with "Q8 input" as x.
bool q35_matvec_by_name(QwenGpuContext& ctx, std::string_view name, float* out, int rows, int cols);

// Device copies of every tensor one layer's route step reads, found before any of its work is
// queued so that a missing one leaves the layer's state untouched.
struct LayerWeights {
  std::string prefix;  // "blk.<layer>."
  // Gated DeltaNet
  const uint8_t* qkv = nullptr;
  const uint8_t* gate = nullptr;
  const uint8_t* alpha = nullptr;
  const uint8_t* beta = nullptr;
  const float* conv = nullptr;
  const float* ssm_a = nullptr;
  const float* dt_bias = nullptr;
  const float* ssm_norm = nullptr;
  // Full attention
  const float* q_norm = nullptr;
  const float* k_norm = nullptr;
  const uint8_t* q = nullptr;
  const uint8_t* k = nullptr;
  const uint8_t* v = nullptr;
  // Either kind
  const uint8_t* out = nullptr;  // ssm_out or attn_output
  const float* post_attention_norm = nullptr;
  const uint8_t* shared_gate = nullptr;
  const uint8_t* shared_up = nullptr;
  const uint8_t* shared_down = nullptr;
  const uint16_t* shared_gate_input = nullptr;  // F16
  const uint8_t* router_q8 = nullptr;
};

// False after storing the missing tensor's message (none for a missing Q8 router copy).
bool q35_find_layer_weights(QwenGpuContext& ctx, uint32_t layer, const std::string& prefix,
                            LayerWeights& w);

// The mixers leave the attention output projection in scratch B.
bool q35_deltanet_mixer(QwenGpuContext& ctx, uint32_t layer, const LayerWeights& w);
bool q35_full_attention_mixer(QwenGpuContext& ctx, uint32_t layer, int32_t position,
                              const LayerWeights& w);

// The layer's shared expert on `stream`: SiLU-gated product of "expert Q8 input", its down
// projection and the sigmoid gate, into "shared output".
bool q35_run_shared_expert(QwenGpuContext& ctx, const LayerWeights& w, hipStream_t stream);

// Stores "<what>: <HIP error>" when `e` is a failure.
bool q35_hip_ok(QwenGpuContext& ctx, hipError_t e, std::string_view what);

}  // namespace parvelin::qwen35moe
