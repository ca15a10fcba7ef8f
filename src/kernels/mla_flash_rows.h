// The rows one token attends to in the flash latent-attention kernels: the raw rows of its window
// first, then compressed rows (all of the first `extra_count`, or those named by a selection, where
// a negative entry is padding).
#pragma once

#include <cstdint>

#include "gpu/hip.h"
#include "kernels/compressed_state_layout.h"
#include "kernels/mla_layout.h"

namespace parvelin::kernels::mla {

struct FlashRows {
  const float* raw;
  const float* compressed;
  const int* selected;  // null: compressed rows 0 .. extra_count - 1
  int first_raw;
  int raw_count;
  int extra_count;
  int head_dim;

  __device__ int count() const { return raw_count + extra_count; }

  // Row r of the list, or null for a padding entry.
  __device__ const float* row(int r) const {
    if (r < raw_count) return raw + static_cast<int64_t>(first_raw + r) * head_dim;
    int i = r - raw_count;
    if (selected != nullptr) {
      i = selected[i];
      if (i < 0) return nullptr;
    }
    return compressed + static_cast<int64_t>(i) * head_dim;
  }
};

// The rows of the token at `position`: its window, then `extra_count` compressed rows.
__device__ __forceinline__ FlashRows flash_rows(const float* raw, const float* compressed,
                                                const int* selected, int position, int window,
                                                int extra_count, int head_dim) {
  const int first = window_first_row(position, window);
  return FlashRows{raw, compressed, selected, first, position - first + 1, extra_count, head_dim};
}

// Compressed rows a batch token sees: the groups complete at its position (none for ratio 0).
__device__ __forceinline__ int flash_visible_rows(int position, int ratio) {
  return ratio > 0 ? static_cast<int>(compressed_rows_visible(position, ratio)) : 0;
}

}  // namespace parvelin::kernels::mla
