// Every width and byte count the Qwen GPU host code sizes its buffers, state and checks by, each
// derived once from the model shape. The production values are pinned below so that a change of
// the shape record or of a formula cannot move a buffer size unnoticed.
#pragma once

#include <cstdint>

#include "backends/qwen35moe/shape.h"

namespace parvelin::qwen35moe {

// Limits of a preparation that do not come from the shape.
inline constexpr uint32_t kMaxCheckpointSlots = 16;
// The split attention works on chunks of this many positions.
inline constexpr int32_t kSplitChunkPositions = 32;
// Decode positions below the first bound use one query head per split block, those below the
// second two heads; later positions go through the split kernels and their reduction.
inline constexpr int32_t kGqaGroup1MaxPosition = 320;
inline constexpr int32_t kGqaGroup2MaxPosition = 384;
// A Q8 activation carries one f32 scale per this many values.
inline constexpr uint32_t kQ8ValuesPerScale = 32;
// Largest F16 upload whose value count still fits the conversion's i32 count.
inline constexpr uint64_t kMaxF16UploadBytes = 4294967294u;

constexpr uint32_t full_attention_layer_count(const QwenShape& s) {
  uint32_t n = 0;
  for (uint32_t l = 0; l < s.layers; ++l) n += s.is_full_attention(l) ? 1 : 0;
  return n;
}
constexpr uint32_t linear_layer_count(const QwenShape& s) {
  return s.layers - full_attention_layer_count(s);
}

// Recurrent state of one gated DeltaNet layer: the convolution window of every q/k/v channel,
// then one key x value matrix per value head.
constexpr uint64_t conv_state_floats(const QwenShape& s) {
  return uint64_t{s.linear_qkv_rows()} * s.conv_kernel;
}
constexpr uint64_t delta_state_floats(const QwenShape& s) {
  return uint64_t{s.ssm_inner} * s.ssm_state;
}
constexpr uint64_t conv_state_bytes(const QwenShape& s) { return conv_state_floats(s) * 4; }
constexpr uint64_t delta_state_bytes(const QwenShape& s) { return delta_state_floats(s) * 4; }
constexpr uint64_t recurrent_layer_bytes(const QwenShape& s) {
  return conv_state_bytes(s) + delta_state_bytes(s);
}
// One checkpoint slot holds the recurrent state of every DeltaNet layer, layer after layer.
constexpr uint64_t checkpoint_slot_bytes(const QwenShape& s) {
  return uint64_t{linear_layer_count(s)} * recurrent_layer_bytes(s);
}

// Values per cache row of a full-attention layer (all key/value heads of one position).
constexpr uint32_t key_cache_width(const QwenShape& s) { return s.kv_heads * s.key_length; }
constexpr uint32_t value_cache_width(const QwenShape& s) { return s.kv_heads * s.value_length; }

// A scratch vector holds the widest per-token intermediate: the eight experts' outputs side by
// side, or a fused projection.
constexpr uint32_t scratch_floats(const QwenShape& s) {
  uint32_t n = s.experts_used * s.embedding;
  if (s.query_rows() > n) n = s.query_rows();
  if (s.linear_qkv_rows() > n) n = s.linear_qkv_rows();
  if (s.experts > n) n = s.experts;
  return n;
}
// "Q8 input" holds the widest input of a decode matrix product.
constexpr uint32_t q8_input_values(const QwenShape& s) {
  uint32_t n = s.embedding;
  if (s.attention_output_width() > n) n = s.attention_output_width();
  if (s.ssm_inner > n) n = s.ssm_inner;
  if (s.shared_hidden > n) n = s.shared_hidden;
  return n;
}
constexpr uint32_t expert_intermediate_values(const QwenShape& s) {
  return s.experts_used * s.expert_hidden;
}

// Batched prefill, per token: the wide scratch rows hold a fused projection, the convolution
// output or the router's values; the narrow ones the DeltaNet parameters (alpha, beta, decay and
// write strength of every value head), the normalised queries or a mixer output.
constexpr uint32_t prefill_wide_floats(const QwenShape& s) {
  uint32_t n = s.query_rows();
  if (s.linear_qkv_rows() > n) n = s.linear_qkv_rows();
  if (s.experts > n) n = s.experts;
  if (2 * s.kv_rows() > n) n = 2 * s.kv_rows();
  if (s.embedding > n) n = s.embedding;
  return n;
}
constexpr uint32_t prefill_narrow_floats(const QwenShape& s) {
  uint32_t n = s.heads * s.key_length;
  if (s.attention_output_width() > n) n = s.attention_output_width();
  if (s.ssm_inner > n) n = s.ssm_inner;
  if (4 * s.ssm_dt_rank > n) n = 4 * s.ssm_dt_rank;
  return n;
}
// "prefill Q8 input" also holds the activations of a token's experts on the per-pair path.
constexpr uint32_t prefill_q8_values(const QwenShape& s) {
  const uint32_t n = q8_input_values(s);
  return expert_intermediate_values(s) > n ? expert_intermediate_values(s) : n;
}
// Pairs of one expert are computed in tiles of this many; the tile list has room for the full
// tiles of every pair plus one partial tile per expert.
inline constexpr uint32_t kPrefillTilePairs = 16;
constexpr uint64_t prefill_tile_capacity(const QwenShape& s, uint64_t tokens) {
  return tokens * s.experts_used / kPrefillTilePairs + s.experts;
}
// From this many tokens the products use the tiled matrix kernel, the routed experts the sorted
// tiles, and the shared expert the second stream.
inline constexpr int32_t kPrefillBatchThreshold = 48;

// Split attention: per chunk and query head the weighted value sums, the maximum score and the
// sum of exponentials; one last-arrival counter per query head.
constexpr uint32_t split_partial_floats_per_chunk(const QwenShape& s) {
  return s.heads * (s.value_length + 2);
}
constexpr uint32_t split_chunk_count(int32_t context_tokens) {
  return static_cast<uint32_t>((context_tokens + kSplitChunkPositions - 1) / kSplitChunkPositions);
}
constexpr uint32_t gqa_counter_count(const QwenShape& s) { return s.heads; }

constexpr uint64_t logits_bytes(const QwenShape& s) { return uint64_t{s.vocab} * 4; }
constexpr uint32_t expert_table_entries(const QwenShape& s) { return s.layers * s.experts; }

// A router is experts x embedding F16 values; its Q8_0 copy has blocks of 32 values in 34 bytes.
inline constexpr uint64_t kQ8_0BlockBytes = 34;
constexpr uint64_t router_f16_bytes(const QwenShape& s) {
  return uint64_t{s.experts} * s.embedding * 2;
}
constexpr uint64_t router_q8_bytes(const QwenShape& s) {
  return uint64_t{s.experts} * s.embedding / kQ8ValuesPerScale * kQ8_0BlockBytes;
}

static_assert(full_attention_layer_count(kQwenShape) == 10);
static_assert(linear_layer_count(kQwenShape) == 30);
static_assert(conv_state_floats(kQwenShape) == 32768);
static_assert(conv_state_bytes(kQwenShape) == 131072);
static_assert(delta_state_floats(kQwenShape) == 524288);
static_assert(delta_state_bytes(kQwenShape) == 2097152);
static_assert(recurrent_layer_bytes(kQwenShape) == 2228224);
static_assert(checkpoint_slot_bytes(kQwenShape) == 66846720);
static_assert(key_cache_width(kQwenShape) == 512);
static_assert(value_cache_width(kQwenShape) == 512);
static_assert(scratch_floats(kQwenShape) == 16384);
static_assert(q8_input_values(kQwenShape) == 4096);
static_assert(expert_intermediate_values(kQwenShape) == 4096);
static_assert(split_partial_floats_per_chunk(kQwenShape) == 4128);
static_assert(gqa_counter_count(kQwenShape) * 4 == 64);
static_assert(split_chunk_count(32) == 1 && split_chunk_count(33) == 2);
static_assert(split_chunk_count(8192) == 256);
static_assert(logits_bytes(kQwenShape) == 993280);
static_assert(expert_table_entries(kQwenShape) == 10240);
static_assert(expert_table_entries(kQwenShape) * sizeof(void*) == 81920);
static_assert(kQwenShape.embedding / kQ8ValuesPerScale == 64);
static_assert(expert_intermediate_values(kQwenShape) / kQ8ValuesPerScale == 128);
static_assert(q8_input_values(kQwenShape) / kQ8ValuesPerScale == 128);
static_assert(router_f16_bytes(kQwenShape) == 1048576);
static_assert(router_q8_bytes(kQwenShape) == 557056);
static_assert(router_q8_bytes(kQwenShape) / kQ8_0BlockBytes == 16384);
static_assert(prefill_wide_floats(kQwenShape) == 8192);
static_assert(prefill_narrow_floats(kQwenShape) == 4096);
static_assert(prefill_q8_values(kQwenShape) == 4096);
static_assert(prefill_tile_capacity(kQwenShape, 64) == 64 / 2 + 256);
static_assert(prefill_tile_capacity(kQwenShape, 7) == 7 / 2 + 256);
static_assert(kMaxF16UploadBytes / 2 == 2147483647);

}  // namespace parvelin::qwen35moe
