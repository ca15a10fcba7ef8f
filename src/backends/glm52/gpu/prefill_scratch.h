// The device scratch of the GLM-5.2 batched prefill: one row per token of the chunk for every
// intermediate of a layer, the expert-row tables of the routed experts, and the F16 (or Q8_0)
// copies the projections multiply. Sized exactly for the largest chunk seen so far and freed on
// destruction (the decode state owns it) or by glm_prefill_free.
#pragma once

#include <array>
#include <cstdint>

namespace parvelin::glm52 {

// Most unique experts one prefill MoE call accepts; the host tile table has one entry more.
inline constexpr int32_t kPrefillMaxUnique = 512;

struct GlmPrefillScratch {
  float* x = nullptr;           // hidden state, n x ne
  float* norm = nullptr;        // RMS-normalised rows (attention input, later FFN input)
  float* qa = nullptr;          // n x q_lora
  float* q = nullptr;           // n x nh x qkh
  float* kvc = nullptr;         // n x kdim latent rows
  float* attn = nullptr;        // n x nh x vh
  float* o = nullptr;           // output projection, later the routed-expert sum
  float* router = nullptr;      // n x experts
  float* idx_q = nullptr;       // n x ih x ik
  float* idx_k = nullptr;       // n x ik
  float* idx_w = nullptr;       // n x ih
  float* idx_scores = nullptr;  // n x ctx_capacity
  int32_t* idx_topk = nullptr;  // n x idx_topk
  float* gate = nullptr;        // n x max_inter
  float* up = nullptr;
  float* ffn_out = nullptr;  // shared-expert or dense-MLP output, n x ne
  uint16_t* w16 = nullptr;   // F16 copy of one dequantised weight
  uint16_t* x16 = nullptr;   // F16 (or Q8_0) copy of one projection input
  int32_t* row_token = nullptr;
  uint32_t* expert_rows = nullptr;
  uint32_t* expert_offsets = nullptr;
  uint32_t* expert_tiles = nullptr;
  float* row_weight = nullptr;
  float* egate = nullptr;  // n x nu x mi
  float* eup = nullptr;
  float* edown = nullptr;  // n x nu x ne; also the absorbed queries of the attention
  void* in_q8k = nullptr;
  void* act_q8k = nullptr;
  uint64_t* row_ptr = nullptr;

  int32_t capacity = 0;                                 // tokens the scratch holds (0: none)
  int32_t ctx_capacity = 0;                             // end position idx_scores is sized for
  uint64_t w16_capacity = 0;                            // halves w16 holds
  uint64_t x16_capacity = 0;                            // halves x16 holds
  std::array<uint32_t, kPrefillMaxUnique + 1> tiles{};  // host copy of the tile offsets

  GlmPrefillScratch() = default;
  GlmPrefillScratch(const GlmPrefillScratch&) = delete;
  GlmPrefillScratch& operator=(const GlmPrefillScratch&) = delete;
  ~GlmPrefillScratch() { release(); }

  // Frees every buffer (null ones skipped) and zeroes the capacities.
  void release();
};

}  // namespace parvelin::glm52
