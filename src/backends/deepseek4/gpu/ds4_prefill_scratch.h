// The device scratch of the DeepSeek-4 batched prefill: one row per token of the chunk for every
// intermediate of a layer, the (token, expert) pair tables of the routed experts and the pair
// outputs. Sized for the largest chunk seen so far (a smaller chunk reuses it); the index score
// rows only grow. Freed by ds4_gpu_prefill_free or with the decode state that owns it.
#pragma once

#include <array>
#include <cstdint>

namespace parvelin::deepseek4 {

inline constexpr int32_t kPrefillExpertSlots = 256;  // entries of the expert pointer table
inline constexpr int32_t kPrefillScoreStrideCap = 4094 + 2;

struct Ds4PrefillScratch {
  // Streams, mixing and the attention half (token-major rows).
  float* hc = nullptr;       // hc_mult x n_embd: the chunk's residual streams
  float* hc_next = nullptr;  // post-mix target, swapped with hc
  float* scratch = nullptr;  // normalised streams
  float* mix = nullptr;      // hc_mix_dim mixing logits
  float* split = nullptr;    // hc_mix_dim mixing weights
  float* h = nullptr;        // n_embd: embeddings, then the mixed input of the current half
  float* qr = nullptr;       // query latent; also one output group's staging
  float* q = nullptr;        // n_heads x head_dim queries
  float* heads = nullptr;    // attention output
  float* kv = nullptr;       // head_dim key-value rows
  float* low = nullptr;      // n_out_group x n_lora_o output latent
  float* attn_out = nullptr; // one head group's staging, then the attention output
  float* comp_kv = nullptr;  // compressor projections, 2 x head_dim
  float* comp_sc = nullptr;
  float* index_comp_kv = nullptr;  // indexer-compressor projections, 256
  float* index_comp_sc = nullptr;
  float* index_q = nullptr;        // 64 x 128 indexer queries
  float* index_weights = nullptr;  // 64 head weights
  float* index_scores = nullptr;   // score_stride per token
  int32_t* index_topk = nullptr;   // 512 per token
  int8_t* q8 = nullptr;            // Q8 projection input (q8_width values per token)
  float* q8_scales = nullptr;
  float* shared_gate = nullptr;  // n_shared
  float* shared_up = nullptr;
  float* shared_out = nullptr;  // n_embd
  float* router = nullptr;      // n_experts
  float* host_router = nullptr; // pinned copy of router

  // Routed experts.
  void* q8k = nullptr;          // expert input: Q8_K rows, or MXFP4's Q8 values then scales
  void* mid = nullptr;          // f32 intermediates (Q4_K), or MXFP4's Q8 values then scales
  void* mid_q8k = nullptr;      // Q8_K intermediates (Q4_K)
  float* pair_out = nullptr;    // one output row per pair (MXFP4, or a 2048-token chunk)
  float* moe_out = nullptr;     // routed output per token
  int32_t* selected = nullptr;  // expert id per pair
  float* scores = nullptr;      // route weight per pair
  uint32_t* sorted_pairs = nullptr;
  uint32_t* tile_ids = nullptr;
  uint32_t* tile_starts = nullptr;
  uint32_t* counts = nullptr;
  uint32_t* offsets = nullptr;
  uint32_t* cursors = nullptr;
  uint32_t* tile_count = nullptr;
  uint64_t* expert_ptrs = nullptr;  // kPrefillExpertSlots device addresses

  int32_t capacity = 0;       // tokens (0: no scratch)
  int32_t pair_capacity = 0;  // capacity x experts used
  int32_t score_stride = 0;   // index scores per token
  int32_t q8_width = 0;       // widest quantised projection input, a multiple of 32
  std::array<uint64_t, kPrefillExpertSlots> host_expert_ptrs{};
  // The shared expert of the last prefill layer runs on the shared stream.
  bool shared_async = false;
  std::array<double, 3> timers{};  // projections, attention core, FFN/shared (seconds)
  int64_t route_counter = 0;

  Ds4PrefillScratch() = default;
  Ds4PrefillScratch(const Ds4PrefillScratch&) = delete;
  Ds4PrefillScratch& operator=(const Ds4PrefillScratch&) = delete;
  ~Ds4PrefillScratch() { release(); }

  // Frees every buffer (null ones skipped) and zeroes the capacities; timers and the route
  // counter live on.
  void release();
};

}  // namespace parvelin::deepseek4
