// Shapes and conventions of the sparse-attention indexer shared by its kernels, the attention
// kernels that read its selections and the backends.
//
// Scores: score[r] = sum over heads h of weight[h] * max(0, query[h] . key[r]); any constant
// factor of the model's indexer (for example 1/sqrt(heads * 128)) is folded into the weights
// by the caller. Keys and query heads are 128 values each.
//
// Selections: k int32 candidate indices per token, in no particular order. When a token has
// fewer candidates than k, its list holds all of them followed by kIndexerEmptySlot; readers
// skip those slots.
//
// Candidates: a GLM-5.2 token at position P has positions 0..P; a DeepSeek-4 token has the
// compressed rows completed by P, see compressed_rows_visible in compressed_state_layout.h.
#pragma once

#include <cstdint>

namespace parvelin::kernels {

inline constexpr int32_t kIndexerHeadDim = 128;
inline constexpr int32_t kDeepSeekIndexerHeads = 64;
inline constexpr int32_t kIndexerEmptySlot = -1;

}  // namespace parvelin::kernels
