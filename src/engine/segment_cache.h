// Encodings of long prompt segments kept across requests: chat prompts repeat long system and
// tool blocks from turn to turn, and re-encoding them costs more than a lookup.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/token.h"

namespace parvelin {

// Plain text to token ids, without special-token recognition.
using SegmentEncoder = std::function<std::vector<TokenId>(std::string_view)>;

struct SegmentCacheEntry {
  std::string text;
  std::vector<TokenId> ids;
  uint64_t cost = 0;
};

struct SegmentCache {
  // Shorter segments are cheaper to encode than to look up.
  static constexpr std::size_t kMinSegmentBytes = 256;
  static constexpr std::size_t kMaxEntries = 16;
  static constexpr uint64_t kMaxTotalCost = 4194304;

  // Least recently used at the front.
  std::deque<SegmentCacheEntry> entries;
  uint64_t total_cost = 0;
};

// Segment length in bytes plus 4 per token id, saturating.
uint64_t segment_cost(std::size_t text_bytes, std::size_t token_count);

std::vector<TokenId> encode_segment_cached(SegmentCache& cache, const SegmentEncoder& encode,
                                           std::string_view segment);

}  // namespace parvelin
