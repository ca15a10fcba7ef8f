// Sparse-attention indexer operations: scoring candidate rows against a token's indexer query,
// choosing the k best, and the Hadamard/FP4 transform of query and key rows. Conventions in
// indexer_layout.h.
#pragma once

#include <cstdint>

#include "gpu/hip.h"
#include "kernels/kernel_error.h"

namespace parvelin::kernels {

namespace catalog {

// Checks only row_count > 0, then launches the one-token kernel. Query, head_weights and keys are
// handed over unchecked.
KernelResult indexer_scores_one(hipStream_t stream, float* scores, const float* query,
                                const float* head_weights, const float* keys, int32_t row_count);
// Accepts row_count > 0, token_count > 0, start_position >= 0 and score_stride >= row_count. For
// example, 100 rows with stride 128 pass, but stride 96 is rejected.
KernelResult indexer_scores_batch(hipStream_t stream, float* scores, const float* query_rows,
                                  const float* head_weight_rows, const float* keys,
                                  int32_t row_count, int32_t token_count, int32_t start_position,
                                  int32_t score_stride);
// keys are 16-bit elements. The checks are position_count > 0, head_count > 0, and key_dim exactly
// 128 (the value kIndexerHeadDim names in indexer_layout.h).
KernelResult indexer_scores_dsa(hipStream_t stream, float* scores, const float* query,
                                const float* head_weights, const uint16_t* keys,
                                int32_t position_count, int32_t head_count, int32_t key_dim);
// Needs start_position + token_count to fit in int32 and score_stride >= start_position +
// token_count. With start 100 and 8 tokens, the last token's position is 107 and it writes scores
// 0..107, so the stride must be at least 108.
KernelResult indexer_scores_dsa_batch(hipStream_t stream, float* scores, const float* query_rows,
                                      const float* head_weight_rows, const uint16_t* keys,
                                      int32_t token_count, int32_t start_position,
                                      int32_t score_stride, int32_t head_count, int32_t key_dim);
// No sort width: the only checks are score_count > 0 and 1 <= k <= score_count.
KernelResult indexer_topk_simple(hipStream_t stream, int32_t* selected, const float* scores,
                                 int32_t score_count, int32_t k);
// sort_width must be 1024, 2048 or 4096, and 1 <= k <= score_count <= sort_width. It picks the
// launcher of that width: 1500 scores pass with width 2048 but fail with width 1024.
KernelResult indexer_topk_pow2(hipStream_t stream, int32_t* selected, const float* scores,
                               int32_t score_count, int32_t k, int32_t sort_width);
// With end = start_position + token_count and rows = end / 4 (integer division), it requires end
// >= 4, rows <= score_stride, rows <= sort_width and 1 <= k <= sort_width. Start 0 with 10 tokens
// gives end 10 and rows 2.
KernelResult indexer_topk_batch(hipStream_t stream, int32_t* selected, const float* scores,
                                int32_t token_count, int32_t start_position, int32_t score_stride,
                                int32_t k, int32_t sort_width);
// Two modes. A sized mode with sort_width 1024, 2048 or 4096, where end <= sort_width. A chunked
// mode with sort_width 0, allowed only when end >= 4097. Both modes need 1 <= k <= 2048 and
// score_stride >= end.
KernelResult indexer_topk_dsa_batch(hipStream_t stream, int32_t* selected, const float* scores,
                                    int32_t token_count, int32_t start_position,
                                    int32_t score_stride, int32_t k, int32_t sort_width);
// Transforms the rows in place; only row_count > 0 is checked before launch.
KernelResult indexer_hadamard_fp4(hipStream_t stream, float* rows, int32_t row_count);

}  // namespace catalog

// Scores of one DeepSeek-4 token (64 heads, f32 keys) against rows 0..row_count-1.
KernelResult launch_kernel_indexer_scores_one(hipStream_t stream, float* scores, const float* query,
                                              const float* weights, const float* keys,
                                              int32_t row_count);
// Scores of a run of DeepSeek-4 tokens; token t (position start + t) fills
// scores[t * stride + r] for its compressed rows r only.
KernelResult launch_kernel_indexer_scores_batch(hipStream_t stream, float* scores,
                                                const float* query, const float* weights,
                                                const float* keys, int32_t row_count,
                                                int32_t token_count, int32_t start_position,
                                                int32_t score_stride);
// Scores of one GLM-5.2 token against positions 0..position_count-1 of an f16 key cache.
KernelResult launch_kernel_indexer_scores_dsa(hipStream_t stream, float* scores, const float* query,
                                              const float* weights, const uint16_t* keys,
                                              int32_t position_count, int32_t head_count,
                                              int32_t key_dim);
// Scores of a run of GLM-5.2 tokens; token t fills scores[t * stride + p] for p <= start + t.
KernelResult launch_kernel_indexer_scores_dsa_batch(hipStream_t stream, float* scores,
                                                    const float* query, const float* weights,
                                                    const uint16_t* keys, int32_t token_count,
                                                    int32_t start_position, int32_t score_stride,
                                                    int32_t head_count, int32_t key_dim);

// No sort width here; reached only after 1 <= k <= score_count has been checked.
KernelResult launch_kernel_indexer_topk_simple(hipStream_t stream, int32_t* selected,
                                               const float* scores, int32_t score_count, int32_t k);
// One launcher per sort width; each launches its own kernel.
KernelResult launch_kernel_indexer_topk_pow2_1024(hipStream_t stream, int32_t* selected,
                                                  const float* scores, int32_t score_count,
                                                  int32_t k);
// Chosen by indexer_topk_pow2 when sort_width is 2048. The width selects the function and is not
// passed as an argument.
KernelResult launch_kernel_indexer_topk_pow2_2048(hipStream_t stream, int32_t* selected,
                                                  const float* scores, int32_t score_count,
                                                  int32_t k);
// Reached through the default branch of indexer_topk_pow2, which validation limits to sort_width
// 4096.
KernelResult launch_kernel_indexer_topk_pow2_4096(hipStream_t stream, int32_t* selected,
                                                  const float* scores, int32_t score_count,
                                                  int32_t k);
// The batched variants take no row count. The validator works it out as (start_position +
// token_count) / 4 and bounds it by the width of the launcher chosen.
KernelResult launch_kernel_indexer_topk_batch_1024(hipStream_t stream, int32_t* selected,
                                                   const float* scores, int32_t token_count,
                                                   int32_t start_position, int32_t score_stride,
                                                   int32_t k);
// Selected when sort_width is 2048. Every token's rows count must then be at most 2048.
KernelResult launch_kernel_indexer_topk_batch_2048(hipStream_t stream, int32_t* selected,
                                                   const float* scores, int32_t token_count,
                                                   int32_t start_position, int32_t score_stride,
                                                   int32_t k);
// Selected by the default branch of indexer_topk_batch, which after validation means width 4096.
KernelResult launch_kernel_indexer_topk_batch_4096(hipStream_t stream, int32_t* selected,
                                                   const float* scores, int32_t token_count,
                                                   int32_t start_position, int32_t score_stride,
                                                   int32_t k);
// The DSA batch launchers get k <= 2048 and a batch end no greater than their width.
KernelResult launch_kernel_indexer_topk_dsa_batch_1024(hipStream_t stream, int32_t* selected,
                                                       const float* scores, int32_t token_count,
                                                       int32_t start_position, int32_t score_stride,
                                                       int32_t k);
// Selected by sort_width 2048; the end position must be <= 2048.
KernelResult launch_kernel_indexer_topk_dsa_batch_2048(hipStream_t stream, int32_t* selected,
                                                       const float* scores, int32_t token_count,
                                                       int32_t start_position, int32_t score_stride,
                                                       int32_t k);
// Selected by sort_width 4096, so end positions up to 4096 fit without chunking.
KernelResult launch_kernel_indexer_topk_dsa_batch_4096(hipStream_t stream, int32_t* selected,
                                                       const float* scores, int32_t token_count,
                                                       int32_t start_position, int32_t score_stride,
                                                       int32_t k);
// Any batch end; k at most 2048.
KernelResult launch_kernel_indexer_topk_dsa_batch_chunked(hipStream_t stream, int32_t* selected,
                                                          const float* scores, int32_t token_count,
                                                          int32_t start_position,
                                                          int32_t score_stride, int32_t k);

// Receives any positive row_count; validation adds no upper bound.
KernelResult launch_kernel_indexer_hadamard_fp4(hipStream_t stream, float* rows, int32_t row_count);

}  // namespace parvelin::kernels
