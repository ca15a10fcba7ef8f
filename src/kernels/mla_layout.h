// Conventions of the latent-attention kernels, shared by the kernels, the backends that lay out
// their buffers and the tests' references.
//
// Absorbed form (GLM-5.2): a cache row is kv_latent_dim latent values followed by rope_dim values
// of the rotary key (row width kv_latent_dim + rope_dim); query head h starts at
// h * query_head_dim with its non-rotary part first. Key-absorption weights are per head
// nope_dim x kv_latent_dim row-major, value-absorption weights kv_latent_dim x value_head_dim.
//
// Flash form (DeepSeek-4): one row per position serves as key and value for every head. As in the
// published model, scores are scaled by 1 / sqrt(head_dim), a token at position P attends to the
// raw rows of its sliding window and to the compressed rows whose group of `ratio` positions is
// complete at P (compressed_state_layout.h), and the head's sink is one more softmax logit
// without a value row.
//
// Selected-position lists: a negative entry is padding and is skipped (weight 0).
#pragma once

#include <cstdint>

#include "gpu/hip.h"

namespace parvelin::kernels {

inline constexpr int kMlaBlock = 256;

// Largest head dimension of the flash kernels: the decode kernels keep one query of at most this
// many values in shared memory.
inline constexpr int32_t kFlashMaxHeadDim = 512;

// The four-heads batch kernels keep (n + 1) floats per head for four heads; they are chosen only
// while that fits this many bytes.
inline constexpr int64_t kFourHeadsSharedLimit = 61440;

// Raw rows attended by the token at `position`: [window_first_row, position].
__host__ __device__ inline int window_first_row(int position, int window) {
  if (window <= 0) return 0;
  const int first = position - window + 1;
  return first > 0 ? first : 0;
}

// Dynamic shared memory of the fused absorbed decode kernels: query, absorbed query, latent sum,
// a 256-float scratch and `kept_scores` scores (0, the positions, or the selection).
inline int64_t fused_absorbed_shared_bytes(int32_t nope_dim, int32_t rope_dim,
                                           int32_t kv_latent_dim, int64_t kept_scores) {
  return 4 * (static_cast<int64_t>(nope_dim) + rope_dim + 2 * static_cast<int64_t>(kv_latent_dim) +
              kept_scores + kMlaBlock);
}

// Raw rows attended by the last of `rows_written` positions: its window, or all of them without
// a window.
inline int64_t flash_window_rows(int64_t rows_written, int32_t window) {
  return window <= 0 || rows_written < window ? rows_written : window;
}

// Row capacity of a prefill run of the flash batch kernels (tokens start .. end - 1): the window
// rows of the last token plus its complete compressed groups and one spare for the dense form,
// plus the top-k selection for the indexed form.
inline int64_t flash_dense_row_capacity(int64_t end, int32_t window, int32_t ratio) {
  return flash_window_rows(end, window) + (ratio > 0 ? end / ratio : 0) + 1;
}

inline int64_t flash_indexed_row_capacity(int64_t end, int32_t window, int32_t top_k) {
  return flash_window_rows(end, window) + top_k;
}

// Dynamic shared memory of the flash decode kernels: the largest query plus one score per row the
// token attends to (its window's raw rows, then `extra_rows` compressed or selected rows). Sized by
// the window rather than the sequence, so a long context costs no more than a short one.
inline int64_t flash_decode_shared_bytes(int64_t sequence_length, int32_t window,
                                         int64_t extra_rows) {
  return 4 * (flash_window_rows(sequence_length, window) + extra_rows + kFlashMaxHeadDim);
}

__host__ __device__ inline float flash_score_scale(int head_dim) {
  return 1.0f / sqrtf(static_cast<float>(head_dim));
}

}  // namespace parvelin::kernels
