// Argument checks of the indexer operations, in their fixed order, and the choice of the top-k
// kernel by sort width.
#include <limits>

#include "kernels/indexer.h"

namespace parvelin::kernels::catalog {

namespace {

// The only accepted widths are 1024, 2048 and 4096. Zero is handled separately by the DSA top-k
// chunked mode.
bool is_sort_width(int32_t width) { return width == 1024 || width == 2048 || width == 4096; }

// The addition is done in 64 bits so that it cannot wrap. For example, 2147483600 + 100 reports
// true, while the same sum in int32 would turn negative. Only the upper bound is checked; negative
// starts are rejected afterwards by the callers.
bool overflows_int32(int32_t start, int32_t count) {
  return static_cast<int64_t>(start) + count > std::numeric_limits<int32_t>::max();
}

}  // namespace

KernelResult indexer_scores_one(hipStream_t stream, float* scores, const float* query,
                                const float* head_weights, const float* keys, int32_t row_count) {
  // Keeps row_count positive before the launch; nothing else is checked here.
  if (row_count <= 0) return input_error("indexer row count must be positive");
  return launch_kernel_indexer_scores_one(stream, scores, query, head_weights, keys, row_count);
}

KernelResult indexer_scores_batch(hipStream_t stream, float* scores, const float* query_rows,
                                  const float* head_weight_rows, const float* keys,
                                  int32_t row_count, int32_t token_count, int32_t start_position,
                                  int32_t score_stride) {
  // The two count checks come first, so they report their own messages ahead of the combined
  // position/stride message.
  if (row_count <= 0) return input_error("indexer row count must be positive");
  if (token_count <= 0) return input_error("token count must be positive");
  // Each token's scores start at t * score_stride. A stride below row_count would make
  // neighbouring tokens' rows overlap, so it is rejected.
  if (start_position < 0 || score_stride < row_count) {
    return input_error("invalid indexer position or score stride");
  }
  return launch_kernel_indexer_scores_batch(stream, scores, query_rows, head_weight_rows, keys,
                                            row_count, token_count, start_position, score_stride);
}

KernelResult indexer_scores_dsa(hipStream_t stream, float* scores, const float* query,
                                const float* head_weights, const uint16_t* keys,
                                int32_t position_count, int32_t head_count, int32_t key_dim) {
  // The checks run in order: positions, heads, key width. Each returns its own message.
  if (position_count <= 0) return input_error("indexer position count must be positive");
  if (head_count <= 0) return input_error("indexer head count must be positive");
  // The literal 128 matches kIndexerHeadDim, but this file does not include the layout header and
  // writes the value directly.
  if (key_dim != 128) return input_error("DSA indexer key dimension must be 128");
  return launch_kernel_indexer_scores_dsa(stream, scores, query, head_weights, keys, position_count,
                                          head_count, key_dim);
}

KernelResult indexer_scores_dsa_batch(hipStream_t stream, float* scores, const float* query_rows,
                                      const float* head_weight_rows, const uint16_t* keys,
                                      int32_t token_count, int32_t start_position,
                                      int32_t score_stride, int32_t head_count, int32_t key_dim) {
  // Counts are checked first, so a zero token_count is reported before any overflow or stride
  // error.
  if (token_count <= 0) return input_error("token count must be positive");
  if (head_count <= 0) return input_error("indexer head count must be positive");
  if (overflows_int32(start_position, token_count)) {
    return input_error("DSA batch position overflow");
  }
  // A token at position start + t scores positions 0..start + t. Hence the stride must reach start
  // + token_count: for start 0 with 16 tokens, the minimum is 16.
  if (start_position < 0 || score_stride < start_position + token_count || key_dim != 128) {
    return input_error("invalid DSA batch positions, stride, or key dimension");
  }
  return launch_kernel_indexer_scores_dsa_batch(stream, scores, query_rows, head_weight_rows, keys,
                                                token_count, start_position, score_stride,
                                                head_count, key_dim);
}

KernelResult indexer_topk_simple(hipStream_t stream, int32_t* selected, const float* scores,
                                 int32_t score_count, int32_t k) {
  if (score_count <= 0) return input_error("indexer score count must be positive");
  // k equal to score_count is allowed and selects every score.
  if (k <= 0 || k > score_count) {
    return input_error("indexer top-k must be positive and no larger than the score count");
  }
  return launch_kernel_indexer_topk_simple(stream, selected, scores, score_count, k);
}

KernelResult indexer_topk_pow2(hipStream_t stream, int32_t* selected, const float* scores,
                               int32_t score_count, int32_t k, int32_t sort_width) {
  // These bounds are merged into one message, and the width test comes first so that the switch
  // below sees only valid widths. For example, score_count 3000 with width 2048 fails on
  // score_count > sort_width.
  if (!is_sort_width(sort_width) || k > score_count || k <= 0 || score_count <= 0 ||
      score_count > sort_width) {
    return input_error("invalid power-of-two indexer sort dimensions");
  }
  switch (sort_width) {
    case 1024:
      return launch_kernel_indexer_topk_pow2_1024(stream, selected, scores, score_count, k);
    case 2048:
      return launch_kernel_indexer_topk_pow2_2048(stream, selected, scores, score_count, k);
    // After the check, the only value left for default is 4096.
    default:
      return launch_kernel_indexer_topk_pow2_4096(stream, selected, scores, score_count, k);
  }
}

KernelResult indexer_topk_batch(hipStream_t stream, int32_t* selected, const float* scores,
                                int32_t token_count, int32_t start_position, int32_t score_stride,
                                int32_t k, int32_t sort_width) {
  if (token_count <= 0) return input_error("token count must be positive");
  // Computed in 64 bits, so a start near INT32_MAX cannot wrap before it is compared.
  const int64_t end = static_cast<int64_t>(start_position) + token_count;
  // Integer division: an end of 10 gives 2 rows and an end of 4099 gives 1024. The check below
  // requires end >= 4, so rows is always at least 1.
  const int64_t rows = end / 4;
  // rows must fit both the stride and the sort width. k is compared with sort_width, not with
  // rows, so k = 5 passes when rows is 2.
  if (!is_sort_width(sort_width) || rows > score_stride || start_position < 0 || end < 4 ||
      rows > sort_width || k <= 0 || k > sort_width) {
    return input_error("invalid batched indexer sort dimensions");
  }
  switch (sort_width) {
    case 1024:
      return launch_kernel_indexer_topk_batch_1024(stream, selected, scores, token_count,
                                                   start_position, score_stride, k);
    case 2048:
      return launch_kernel_indexer_topk_batch_2048(stream, selected, scores, token_count,
                                                   start_position, score_stride, k);
    default:
      return launch_kernel_indexer_topk_batch_4096(stream, selected, scores, token_count,
                                                   start_position, score_stride, k);
  }
}

KernelResult indexer_topk_dsa_batch(hipStream_t stream, int32_t* selected, const float* scores,
                                    int32_t token_count, int32_t start_position,
                                    int32_t score_stride, int32_t k, int32_t sort_width) {
  // The count check runs before the overflow test, as in indexer_scores_dsa_batch.
  if (token_count <= 0) return input_error("token count must be positive");
  if (overflows_int32(start_position, token_count)) {
    return input_error("DSA top-k position overflow");
  }
  // Safe to form in int32 here, because the overflow test above has already passed.
  const int32_t end = start_position + token_count;
  // In sized mode, both the batch end and k must fit within the chosen width.
  const bool sized = is_sort_width(sort_width) && end <= sort_width && k <= sort_width;
  // In chunked mode sort_width is 0 and the end is at least 4097. An end of 3000 with sort_width 0
  // therefore fails, even though it would fit a sized kernel.
  const bool chunked = sort_width == 0 && end >= 4097;
  // k is capped at 2048 in both modes, even with width 4096. For example, start 4000 with 200
  // tokens gives end 4200, which is accepted with sort_width 0 and rejected with 4096.
  if (start_position < 0 || end <= 0 || score_stride < end || k < 1 || k > 2048 ||
      !(sized || chunked)) {
    return input_error("invalid batched DSA top-k dimensions");
  }
  // The cases are written in descending width order; only the value matters, not the order.
  switch (sort_width) {
    case 4096:
      return launch_kernel_indexer_topk_dsa_batch_4096(stream, selected, scores, token_count,
                                                       start_position, score_stride, k);
    case 2048:
      return launch_kernel_indexer_topk_dsa_batch_2048(stream, selected, scores, token_count,
                                                       start_position, score_stride, k);
    case 1024:
      return launch_kernel_indexer_topk_dsa_batch_1024(stream, selected, scores, token_count,
                                                       start_position, score_stride, k);
    // The validation above admits only sort_width 0 to this branch, and only with an end of at
    // least 4097.
    default:
      return launch_kernel_indexer_topk_dsa_batch_chunked(stream, selected, scores, token_count,
                                                          start_position, score_stride, k);
  }
}

// The same single check as the scores entries: row_count must be positive, with no upper bound.
KernelResult indexer_hadamard_fp4(hipStream_t stream, float* rows, int32_t row_count) {
  if (row_count <= 0) return input_error("indexer row count must be positive");
  return launch_kernel_indexer_hadamard_fp4(stream, rows, row_count);
}

}  // namespace parvelin::kernels::catalog
