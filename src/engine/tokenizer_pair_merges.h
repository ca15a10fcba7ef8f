// Merge ranks keyed by the vocabulary ids of the two texts, for the common case where both
// halves of a pair are vocabulary entries. It is derived from the text-keyed merge ranks and
// gives the same answers for such pairs, without hashing or comparing texts per candidate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace parvelin {

struct PairMerge {
  std::size_t rank = 0;
  int32_t merged_id = -1;  // first id of the joined text, -1 when it is no vocabulary entry
};

// Open addressing over (left id, right id) with linear probing; ids are never negative here.
class PairMergeTable {
 public:
  void reserve(std::size_t pairs);
  // A pair given again takes the new value, as a repeated merge line takes its last rank.
  void insert_or_assign(int32_t left, int32_t right, PairMerge merge);
  const PairMerge* find(int32_t left, int32_t right) const;
  std::size_t size() const { return size_; }

 private:
  struct Slot {
    uint64_t key = kEmpty;
    PairMerge merge;
  };
  static constexpr uint64_t kEmpty = UINT64_MAX;

  static uint64_t key_of(int32_t left, int32_t right) {
    return (static_cast<uint64_t>(static_cast<uint32_t>(left)) << 32) |
           static_cast<uint32_t>(right);
  }
  std::size_t slot_of(uint64_t key) const;
  void grow();

  std::vector<Slot> slots_;
  std::size_t size_ = 0;
};

}  // namespace parvelin
