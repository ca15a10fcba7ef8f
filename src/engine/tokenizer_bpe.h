// Working data of byte-level BPE over one piece. Symbols never move: a merge extends the left
// symbol over its right neighbour and retires the neighbour, and queued candidates that a merge
// made stale are recognised by their versions when popped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "engine/tokenizer.h"

namespace parvelin {

inline constexpr std::size_t kNoSymbol = SIZE_MAX;

struct BpeSymbol {
  // The symbol's text is mapped[start, start + size) of BpeWord::mapped: live symbols always
  // cover adjacent stretches, so merging two is only a change of size.
  std::size_t start = 0;
  std::size_t size = 0;
  std::size_t prev = kNoSymbol;
  std::size_t next = kNoSymbol;
  std::size_t version = 0;
  bool alive = true;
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

  auto key() const { return std::tie(rank, left, right, left_version, right_version); }
  bool operator>(const MergeCandidate& other) const { return key() > other.key(); }
};

// Min-heap of candidates: lowest rank first, then lowest left index, then the other fields.
class MergeHeap {
 public:
  void push(const MergeCandidate& candidate);
  MergeCandidate pop();
  bool empty() const { return items_.empty(); }

 private:
  std::vector<MergeCandidate> items_;
};

// One symbol per byte of the piece, linked to its neighbours.
BpeWord bpe_initial_symbols(std::string_view piece);

// Queues the pair (i, next of i) when both are alive and the pair has a merge rank.
void push_merge_candidate(const MergeRankMap& merge_ranks, const BpeWord& word, std::size_t i,
                          MergeHeap& heap, std::string& key_scratch);

// Runs the merge loop to completion; the live symbols are the final pieces.
void bpe_merge(const MergeRankMap& merge_ranks, BpeWord& word);

}  // namespace parvelin
