/*
 * Runs greedy byte-level BPE over one piece. bpe_initial_symbols lays out one symbol per byte in a
 * doubly linked list over the mapped text. bpe_merge queues every ranked adjacent pair in
 * MergeHeap and repeatedly applies the lowest-ranked one. It skips candidates whose symbols have
 * since changed, and queues the two new pairs around each merge. push_merge_candidate looks a pair
 * up by ids when both sides have one, else by joined text.
 */
#include "engine/tokenizer_bpe.h"

#include <algorithm>
#include <functional>

#include "engine/tokenizer_byte_level.h"

namespace parvelin {

// std::greater turns the standard max-heap into a min-heap, so pop returns the smallest key:
// lowest rank, then leftmost pair.
void MergeHeap::push(const MergeCandidate& candidate) {
  items_.push_back(candidate);
  std::push_heap(items_.begin(), items_.end(), std::greater<>{});
}

MergeCandidate MergeHeap::pop() {
  std::pop_heap(items_.begin(), items_.end(), std::greater<>{});
  const MergeCandidate top = items_.back();
  items_.pop_back();
  return top;
}

void bpe_initial_symbols(std::string_view piece, const std::array<int32_t, 256>& byte_ids,
                         BpeWord& word) {
  const auto& byte_chars = byte_level_tables().byte_chars;
  word.mapped.clear();
  // Byte characters have codes below 324, so each is 1 or 2 UTF-8 bytes and twice the piece size
  // always suffices.
  word.mapped.reserve(piece.size() * 2);
  word.symbols.assign(piece.size(), BpeSymbol{});
  for (std::size_t i = 0; i < piece.size(); ++i) {
    const auto byte = static_cast<unsigned char>(piece[i]);
    const std::string& chars = byte_chars[byte];
    BpeSymbol& symbol = word.symbols[i];
    symbol.start = word.mapped.size();
    symbol.size = chars.size();
    symbol.prev = i == 0 ? kNoSymbol : i - 1;
    symbol.next = i + 1 == piece.size() ? kNoSymbol : i + 1;
    symbol.id = byte_ids[byte];
    word.mapped += chars;
  }
}

void push_merge_candidate(const BpeTables& tables, const BpeWord& word, std::size_t i,
                          MergeHeap& heap, std::string& key_scratch) {
  const BpeSymbol& left = word.symbols[i];
  if (!left.alive || left.next == kNoSymbol) return;
  const BpeSymbol& right = word.symbols[left.next];
  if (!right.alive) return;
  // When both ids are known the pair table decides alone: a pair missing there has no rank, so the
  // text map is not consulted.
  if (left.id >= 0 && right.id >= 0) {
    // Every ranked pair of two vocabulary texts is in the id table.
    if (const PairMerge* merge = tables.pair_merges.find(left.id, right.id)) {
      heap.push({merge->rank, i, left.next, left.version, right.version, merge->merged_id});
    }
    return;
  }
  // Key layout matches merge_ranks_: left text, kMergePairSeparator, right text.
  key_scratch.assign(word.text(i));
  key_scratch += kMergePairSeparator;
  key_scratch += word.text(left.next);
  const auto found = tables.merge_ranks.find(std::string_view(key_scratch));
  if (found == tables.merge_ranks.end()) return;
  heap.push({found->second, i, left.next, left.version, right.version, kMergedIdUnknown});
}

void bpe_merge(const BpeTables& tables, BpeScratch& scratch) {
  BpeWord& word = scratch.word;
  MergeHeap& heap = scratch.heap;
  std::string& key = scratch.key;
  auto& symbols = word.symbols;
  heap.clear();
  // A single symbol has no pair, so the result is that symbol as it is.
  if (symbols.size() < 2) return;
  for (std::size_t i = 0; i + 1 < symbols.size(); ++i) {
    push_merge_candidate(tables, word, i, heap, key);
  }
  while (!heap.empty()) {
    const MergeCandidate c = heap.pop();
    BpeSymbol& left = symbols[c.left];
    BpeSymbol& right = symbols[c.right];
    // Example: for "aaa" with merge "a a", the candidates (0,1) and (1,2) share a rank; (0,1) pops
    // first, and (1,2) is then skipped because symbol 1 is dead.
    if (!left.alive || !right.alive || left.next != c.right || left.version != c.left_version ||
        right.version != c.right_version) {
      continue;  // stale: an earlier merge changed one of the two
    }
    left.size += right.size;
    right.size = 0;
    right.alive = false;
    left.next = right.next;
    if (left.next != kNoSymbol) symbols[left.next].prev = c.left;
    // Raising both versions marks every queued candidate that still names either symbol as stale.
    ++left.version;
    ++right.version;
    left.id = c.merged_id;
    // Candidates from the text map carry no joined id, so it is found by text; -1 means the
    // vocabulary has no entry, and the text path then handles the next pairs.
    if (left.id == kMergedIdUnknown) {
      const auto found = tables.token_ids.find(word.text(c.left));
      left.id = found == tables.token_ids.end() ? -1 : found->second;
    }
    // Only the pairs touching the merged symbol are new: (prev, left) and (left, next).
    if (left.prev != kNoSymbol) push_merge_candidate(tables, word, left.prev, heap, key);
    push_merge_candidate(tables, word, c.left, heap, key);
  }
}

}  // namespace parvelin
