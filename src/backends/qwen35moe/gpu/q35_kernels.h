// Host launchers of the Qwen3.5-MoE GPU kernels. Each pushes one launch of its kernel with the
// caller's geometry on the caller's stream and returns the runtime's error for that launch, so a
// refused launch is never silent. The caller chooses the geometry; the kernels rely on it (see
// each group's notes).
//
// Data conventions: Q8 activations are int8 values plus one f32 scale per 32 consecutive values
// in a separate array; batched rows of width w start at t x w; F16 data is raw half bits
// (uint16_t); 4-bit weight matrices are rows of 17-byte (FAST) or 18-byte blocks, or the tile16
// arrangement of storage/fp4_layout.h; expert addresses point at an expert's gate matrix, its
// up matrix following `gate_bytes` later and its down matrix at the down offset.
#pragma once

#include <cstdint>

#include "gpu/hip.h"

namespace parvelin::qwen35moe {

using ExpertAddress = const uint8_t*;

// ---- Normalisation, gating, quantisation and row moves (q35_norm.hip) ----

// 1 x 256: normed = RMSNorm(x) x weight; q8 = Q8(normed).
hipError_t launch_q35_kernel_rms_norm_quantize_q8(dim3 grid, dim3 block, hipStream_t stream,
                                                  const float* x, const float* weight,
                                                  float* normed, int8_t* q8, float* scales, int dim,
                                                  float eps);
// 1 x 256: residual += add, then as above on the residual.
hipError_t launch_q35_kernel_residual_rms_norm(dim3 grid, dim3 block, hipStream_t stream,
                                               float* residual, const float* add,
                                               const float* weight, float* normed, int8_t* q8,
                                               float* scales, int dim, float eps);
// 1 x 256: residual += a + b, then as above.
hipError_t launch_q35_kernel_residual3_rms_norm(dim3 grid, dim3 block, hipStream_t stream,
                                                float* residual, const float* a, const float* b,
                                                const float* weight, float* normed, int8_t* q8,
                                                float* scales, int dim, float eps);
// n x 256: per token as the single-token form.
hipError_t launch_q35_kernel_rms_norm_quant_q8_batch(dim3 grid, dim3 block, hipStream_t stream,
                                                     const float* x, const float* weight,
                                                     float* normed, int8_t* q8, float* scales,
                                                     int dim, int n, float eps);
// Any grid x 32: q8 = Q8(x x sigmoid(gate)) for `count` values (a multiple of 32).
hipError_t launch_q35_kernel_sigmoid_gate_quantize_q8(dim3 grid, dim3 block, hipStream_t stream,
                                                      const float* x, const float* gate, int8_t* q8,
                                                      float* scales, int count);
// heads x 256 (dim <= 256): per head RMSNorm(x_h) x weight x SiLU(z_h), in Q8.
hipError_t launch_q35_kernel_rms_silu_quantize_q8(dim3 grid, dim3 block, hipStream_t stream,
                                                  const float* x, const float* weight,
                                                  const float* z, int8_t* q8, float* scales,
                                                  int heads, int dim, float eps);
// n x 256: x_t x= sigmoid(gate . normed_t), gate F16.
hipError_t launch_q35_kernel_shared_scale(dim3 grid, dim3 block, hipStream_t stream, float* x,
                                          const float* normed, const uint16_t* gate, int dim,
                                          int n);
// (8, n) x 256: out row t = f32 of F16 table row ids[t].
hipError_t launch_q35_kernel_embed_batch(dim3 grid, dim3 block, hipStream_t stream, float* out,
                                         const uint16_t* table, const int32_t* ids, int dim, int n);
// (16, n) x 256: per token and head h, values 512 h .. +255 to q, the next 256 to gate.
hipError_t launch_q35_kernel_deinterleave_q_gate(dim3 grid, dim3 block, hipStream_t stream,
                                                 const float* query_and_gate, float* q, float* gate,
                                                 int n);
// (2n) x 256: cache row position + t = F16 of source row t; rows at or past capacity are
// skipped.
hipError_t launch_q35_kernel_kv_write_batch_f16(dim3 grid, dim3 block, hipStream_t stream,
                                                uint16_t* cache, const float* source, int position,
                                                int n, int capacity, int width);
// (8n) x 256: residual_t += shared_t + sum over k < per_token of outputs[per_token t + k].
hipError_t launch_q35_kernel_moe_residual_pairs(dim3 grid, dim3 block, hipStream_t stream,
                                                float* residual, const float* pair_outputs,
                                                const float* shared_output, int dim, int per_token,
                                                int n);

// ---- 4-bit matrix products (q35_matvec.hip) ----

// kGroups 32-lane groups per row: 1 -> ((R + 7) / 8) x (32, 8); 2 -> ((R + 3) / 4) x (64, 4);
// 4 -> ((R + 1) / 2) x (128, 2). out[r] = W[r] . x, row-major W.
template <bool kFast, int kGroups>
hipError_t launch_q35_kernel_rocmfp4_matvec(dim3 grid, dim3 block, hipStream_t stream,
                                            const uint8_t* weights, const int8_t* q8,
                                            const float* scales, float* out, int rows, int cols);
// Any grid x (32, 8): out[r] = SiLU(gate[r] . x) x (up[r] . x), row-major.
template <bool kFast>
hipError_t launch_q35_kernel_rocmfp4_gate_up(dim3 grid, dim3 block, hipStream_t stream,
                                             const uint8_t* gate, const uint8_t* up,
                                             const int8_t* q8, const float* scales, float* out,
                                             int rows, int cols);
// ((R + 7) / 8, (n + 7) / 8) x (32, 8): out[t][r] = W[r] . x_t, row-major W.
template <bool kFast>
hipError_t launch_q35_kernel_rocmfp4_matvec_batch(dim3 grid, dim3 block, hipStream_t stream,
                                                  const uint8_t* weights, const int8_t* q8,
                                                  const float* scales, float* out, int rows,
                                                  int cols, int n);
// ((R + 63) / 64, (n + 63) / 64) x (32, 4): the same product. The weights are read as the
// tile16 copy when R is a multiple of 16 (every such matrix gets one at upload) and as rows
// otherwise.
template <bool kFast>
hipError_t launch_q35_kernel_rocmfp4_matmul_batch_wmma(dim3 grid, dim3 block, hipStream_t stream,
                                                       const uint8_t* weights, const int8_t* q8,
                                                       const float* scales, float* out, int rows,
                                                       int cols, int n);
// (R / 16) x 256: row-major blocks to tile16 (R a multiple of 16).
hipError_t launch_q35_kernel_tile_resident_rocmfp4(dim3 grid, dim3 block, hipStream_t stream,
                                                   uint8_t* tiled, const uint8_t* row_major,
                                                   int rows, int blocks_per_row, int block_bytes);

// ---- Full attention (q35_attention.hip) ----
// Heads: 16 query heads and 2 key/value heads of 256 values; query head h uses key/value head
// h / 8. Caches hold 512 values per row (F16 bits when kF16, else f32). Split partials: head h,
// chunk c at (h x partial_stride + c) x 258 floats: 256 weighted value sums, the chunk's maximum
// scaled score, its sum of exponentials relative to that maximum.

inline constexpr int kPartialFloats = 258;

// 18 x 256: blocks 0..15 prepare query heads, 16..17 key heads and the cache rows.
template <bool kF16>
hipError_t launch_q35_kernel_prepare_full_attention(dim3 grid, dim3 block, hipStream_t stream,
                                                    const float* query_and_gate, const float* k,
                                                    const float* v, const float* q_norm,
                                                    const float* k_norm, float* q_out,
                                                    float* gate_out, void* key_cache,
                                                    void* value_cache, int position, int capacity);
// 2 x (32, 8): softmax(q . k / 16) v over positions 0 .. position.
hipError_t launch_q35_kernel_gqa_grouped_f16(dim3 grid, dim3 block, hipStream_t stream, float* out,
                                             const float* q, const uint16_t* key_cache,
                                             const uint16_t* value_cache, int position);
// (chunks, 16 / kGroup) x 256.
template <int kGroup, bool kF16>
hipError_t launch_q35_kernel_gqa_split(dim3 grid, dim3 block, hipStream_t stream, const float* q,
                                       const void* key_cache, const void* value_cache,
                                       float* partials, int keys, int partial_stride);
// 16 x 256: merges the partials, writes out, then Q8(out x sigmoid(gate)).
hipError_t launch_q35_kernel_gqa_split_reduce_f32(dim3 grid, dim3 block, hipStream_t stream,
                                                  float* out, const float* partials,
                                                  const float* gate, int8_t* q8, float* scales,
                                                  int chunks, int partial_stride);
// (chunks, 16 / kGroup) x 256: the split step, then the last block of a head group merges.
// counters: one per head group, left at 0. out (f32, ungated) may be null.
template <int kGroup, bool kF16>
hipError_t launch_q35_kernel_gqa_split_last_arriver(dim3 grid, dim3 block, hipStream_t stream,
                                                    float* out, const float* q,
                                                    const void* key_cache, const void* value_cache,
                                                    const float* gate, float* partials, int8_t* q8,
                                                    float* scales, unsigned int* counters, int keys,
                                                    int chunks, int partial_stride);
// (16, (n + 7) / 8) x (32, 8): token t attends to source rows 0 .. position + t.
template <bool kF16Source>
hipError_t launch_q35_kernel_gqa_prefill_wave32_d256(dim3 grid, dim3 block, hipStream_t stream,
                                                     float* out, const float* q,
                                                     const void* key_source,
                                                     const void* value_source, int position, int n,
                                                     int source_rows);

// ---- Gated DeltaNet (q35_deltanet.hip) ----
// 16 query/key heads and 32 value heads of 128; value head h reads key head h / 2. The state of
// value head h is S[key][value], 128 x 128 row-major, at h x 16384. Packed rows: q 2048, k 2048,
// v 4096 per token. Convolution state: storage order of kernels/conv_state_layout.h, width 4.

// 1 x 32: g = ssm_a x softplus(alpha + dt_bias), b = sigmoid(beta) for 32 heads.
hipError_t launch_q35_kernel_deltanet_params_decode(dim3 grid, dim3 block, hipStream_t stream,
                                                    float* g, float* b, const float* alpha,
                                                    const float* beta, const float* ssm_a,
                                                    const float* dt_bias);
// ((32 n + 255) / 256) x 256: the same for n tokens of 32 heads.
hipError_t launch_q35_kernel_deltanet_params_prefill(dim3 grid, dim3 block, hipStream_t stream,
                                                     float* g, float* b, const float* alpha,
                                                     const float* beta, const float* ssm_a,
                                                     const float* dt_bias, int n);
// 16 x 128: q head h and k head h to unit L2 norm.
hipError_t launch_q35_kernel_deltanet_l2_norm(dim3 grid, dim3 block, hipStream_t stream, float* q,
                                              float* k);
// (16 n) x 128: the same for every token of packed rows, in place.
hipError_t launch_q35_kernel_deltanet_l2_norm_packed(dim3 grid, dim3 block, hipStream_t stream,
                                                     float* packed, int n);
// (32, 1, 32) x 32: one gated delta step per value head (z) and 4-column slice (x).
hipError_t launch_q35_kernel_deltanet_wave8(dim3 grid, dim3 block, hipStream_t stream, float* state,
                                            const float* q, const float* k, const float* v,
                                            const float* g, const float* b, float* out);
// (32, 32) x (32, 4): the rule over n tokens; x picks 4 columns, y the value head.
hipError_t launch_q35_kernel_deltanet_scan_packed(dim3 grid, dim3 block, hipStream_t stream,
                                                  float* state, const float* packed, const float* g,
                                                  const float* b, float* out, int n);
// (32 n) x 128: per token and value head RMSNorm x weight x SiLU(z), in place.
hipError_t launch_q35_kernel_deltanet_norm_gate_packed(dim3 grid, dim3 block, hipStream_t stream,
                                                       float* x, const float* weight,
                                                       const float* z, int n);
// 32 x 256: one thread per channel of 8192; width-4 causal convolution, SiLU.
hipError_t launch_q35_kernel_causal_conv_prefill(dim3 grid, dim3 block, hipStream_t stream,
                                                 float* out, const float* in, const float* weight,
                                                 float* state, int n);

// ---- Routing (q35_router.hip) ----

// 1 x 32: top 8 of 256 logits, weights renormalised over the 8; with a table row, the chosen
// experts' addresses too.
hipError_t launch_q35_kernel_router_topk_decode(dim3 grid, dim3 block, hipStream_t stream,
                                                const float* logits, int32_t* ids, float* weights,
                                                const ExpertAddress* table_row,
                                                ExpertAddress* addresses);
// 1 x 256: softmax over 256 values in place.
hipError_t launch_q35_kernel_router_affinities(dim3 grid, dim3 block, hipStream_t stream,
                                               float* logits);
// n x 256: softmax of every token's 256 values in place.
hipError_t launch_q35_kernel_router_softmax_batch(dim3 grid, dim3 block, hipStream_t stream,
                                                  float* x, int n);
// ((n + 3) / 4) x (32, 4): per token the 8 most probable, weights renormalised to sum 1.
hipError_t launch_q35_kernel_router_topk_batch(dim3 grid, dim3 block, hipStream_t stream,
                                               int32_t* ids, float* weights,
                                               const float* probabilities, int n);

// ---- Routed experts (q35_experts.hip); expert matrices are tile16 ----

// (8, 8) x (32, 4): per expert e (y) and 64 rows (x): h = w_e SiLU(gate . x)(up . x) in Q8 at
// values rows x e + r.
template <bool kFast>
hipError_t launch_q35_kernel_rocmfp4_expert_gate_up(dim3 grid, dim3 block, hipStream_t stream,
                                                    const ExpertAddress* experts, const int8_t* q8,
                                                    const float* scales, const float* weights,
                                                    int8_t* q8_out, float* scales_out, int rows,
                                                    int cols, uint64_t gate_bytes);
// Any grid x (32, 4): out[r] = sum over the 8 experts of down_e[r] . h_e (written).
template <bool kFast>
hipError_t launch_q35_kernel_rocmfp4_expert_down(dim3 grid, dim3 block, hipStream_t stream,
                                                 const ExpertAddress* experts, const int8_t* q8,
                                                 const float* scales, float* out, int rows,
                                                 int cols, uint64_t down_offset);
// (4, pairs) x (32, 8): h_p = w_p SiLU(gate . x_(p / per_token))(up . x_(p / per_token)).
template <bool kFast>
hipError_t launch_q35_kernel_rocmfp4_expert_gate_up_batch(dim3 grid, dim3 block, hipStream_t stream,
                                                          const ExpertAddress* table,
                                                          const int32_t* ids, const float* weights,
                                                          const int8_t* q8, const float* scales,
                                                          float* out, int pairs, int rows, int cols,
                                                          int per_token, uint64_t gate_bytes);
// (16, pairs) x (32, 8): out row p / per_token += down . h_p (atomic additions).
template <bool kFast>
hipError_t launch_q35_kernel_rocmfp4_expert_down_batch(dim3 grid, dim3 block, hipStream_t stream,
                                                       const ExpertAddress* table,
                                                       const int32_t* ids, const int8_t* q8,
                                                       const float* scales, float* out, int pairs,
                                                       int rows, int cols, int per_token,
                                                       uint64_t down_offset);
// (8, tile bound) x (32, 4): per tile of up to 16 pairs of one expert, h_p in Q8 at row p.
template <bool kFast>
hipError_t launch_q35_kernel_moe_gate_up_wmma(
    dim3 grid, dim3 block, hipStream_t stream, int8_t* q8_out, float* scales_out,
    const ExpertAddress* table, const int8_t* q8, const float* scales, const uint32_t* sorted_pairs,
    const uint32_t* offsets, const uint32_t* counts, const uint32_t* tile_count,
    const uint32_t* tile_ids, const uint32_t* tile_starts, const float* weights,
    uint64_t gate_bytes, int cols, int rows, int per_token);
// (32, tile bound) x (32, 4): out row p = down . h_p for the pairs of each tile.
template <bool kFast>
hipError_t launch_q35_kernel_moe_down_wmma(dim3 grid, dim3 block, hipStream_t stream, float* out,
                                           const ExpertAddress* table, const int8_t* q8,
                                           const float* scales, const uint32_t* sorted_pairs,
                                           const uint32_t* offsets, const uint32_t* counts,
                                           const uint32_t* tile_count, const uint32_t* tile_ids,
                                           const uint32_t* tile_starts, uint64_t down_offset,
                                           int cols, int rows, int per_token);

}  // namespace parvelin::qwen35moe
