/*
 * Open-addressed hash table from an id pair, packed into 64 bits, to its merge: the slot count is
 * a power of two, probing is linear from a splitmix64-mixed start, and inserts keep at most half
 * the slots in use.
 */
#include "engine/tokenizer_pair_merges.h"

namespace parvelin {
namespace {

uint64_t mix(uint64_t key) {  // splitmix64 finaliser
  key ^= key >> 30;
  key *= 0xBF58476D1CE4E5B9ull;
  key ^= key >> 27;
  key *= 0x94D049BB133111EBull;
  return key ^ (key >> 31);
}

}  // namespace

void PairMergeTable::reserve(std::size_t pairs) {
  std::size_t capacity = 16;
  while (capacity < pairs * 2) capacity *= 2;
  if (capacity <= slots_.size()) return;
  std::vector<Slot> old = std::move(slots_);
  slots_.assign(capacity, Slot{});
  size_ = 0;
  // Every live entry is placed again, because its slot depends on the new mask.
  for (const Slot& slot : old) {
    if (slot.key != kEmpty) {
      slots_[slot_of(slot.key)] = slot;
      ++size_;
    }
  }
}

std::size_t PairMergeTable::slot_of(uint64_t key) const {
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = mix(key) & mask;
  while (slots_[i].key != kEmpty && slots_[i].key != key) i = (i + 1) & mask;
  return i;
}

void PairMergeTable::grow() { reserve(slots_.empty() ? 8 : slots_.size()); }

void PairMergeTable::insert_or_assign(int32_t left, int32_t right, PairMerge merge) {
  // Growing first keeps the load at most one half after this insert.
  if ((size_ + 1) * 2 > slots_.size()) grow();
  const uint64_t key = key_of(left, right);
  Slot& slot = slots_[slot_of(key)];
  if (slot.key == kEmpty) ++size_;
  slot.key = key;
  slot.merge = merge;
}

const PairMerge* PairMergeTable::find(int32_t left, int32_t right) const {
  if (slots_.empty()) return nullptr;
  const Slot& slot = slots_[slot_of(key_of(left, right))];
  return slot.key == kEmpty ? nullptr : &slot.merge;
}

}  // namespace parvelin
