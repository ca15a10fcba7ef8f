// Working data of byte-level BPE over one piece. Symbols never move: a merge extends the left
// symbol over its right neighbour and retires the neighbour, and queued candidates that a merge
// made stale are recognised by their versions when popped.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "engine/tokenizer.h"
#include "engine/tokenizer_pair_merges.h"

namespace parvelin {

inline constexpr std::size_t kNoSymbol = SIZE_MAX;
inline constexpr int32_t kMergedIdUnknown = -2;

// The tokenizer tables BPE reads.
struct BpeTables {
  const MergeRankMap& merge_ranks;
  const TextIdMap& token_ids;
  const PairMergeTable& pair_merges;
  // First vocabulary id of each byte's character, -1 when the vocabulary lacks it.
  const std::array<int32_t, 256>& byte_ids;
};

struct BpeSymbol {
  // The symbol's text is mapped[start, start + size) of BpeWord::mapped: live symbols always
  // cover adjacent stretches, so merging two is only a change of size.
  std::size_t start = 0;
  std::size_t size = 0;
  std::size_t prev = kNoSymbol;
  std::size_t next = kNoSymbol;
  std::size_t version = 0;
  bool alive = true;
  int32_t id = -1;  // first vocabulary id of the text, -1 when the text has none
};

struct BpeWord {
  std::string mapped;  // the piece with each byte written as its byte character
  std::vector<BpeSymbol> symbols;

  std::string_view text(std::size_t i) const {
    return std::string_view(mapped).substr(symbols[i].start, symbols[i].size);
  }
};

struct MergeCandidate {
  std::size_t rank;
  std::size_t left;
  std::size_t right;
  std::size_t left_version;
  std::size_t right_version;
  // First vocabulary id of the joined text when the candidate came from the id-keyed table
  // (-1: none); kMergedIdUnknown when it must be looked up by text.
  int32_t merged_id;

  auto key() const { return std::tie(rank, left, right, left_version, right_version); }
  bool operator>(const MergeCandidate& other) const { return key() > other.key(); }
};

// Min-heap of candidates: lowest rank first, then lowest left index, then the other fields.
class MergeHeap {
 public:
  void push(const MergeCandidate& candidate);
  MergeCandidate pop();
  bool empty() const { return items_.empty(); }
  void clear() { items_.clear(); }

 private:
  std::vector<MergeCandidate> items_;
};

// One symbol per byte of the piece, linked to its neighbours; `word` is overwritten.
void bpe_initial_symbols(std::string_view piece, const std::array<int32_t, 256>& byte_ids,
                         BpeWord& word);

// Queues the pair (i, next of i) when both are alive and the pair has a merge rank.
void push_merge_candidate(const BpeTables& tables, const BpeWord& word, std::size_t i,
                          MergeHeap& heap, std::string& key_scratch);

// Buffers reused from piece to piece within one encoding.
struct BpeScratch {
  BpeWord word;
  MergeHeap heap;
  std::string key;
};

// Runs the merge loop over scratch.word to completion; the live symbols are the final pieces.
void bpe_merge(const BpeTables& tables, BpeScratch& scratch);

}  // namespace parvelin
