/*
 * Keeps token ids of long segments in a small least-recently-used deque. encode_segment_cached
 * looks a segment up by exact text and moves a hit to the back. On a miss it encodes the segment,
 * evicts from the front until both the entry count and the total cost leave room, then appends the
 * new entry. total_cost stays the sum of the held entries' costs, and the search is linear over at
 * most kMaxEntries entries.
 */
#include "engine/segment_cache.h"

#include <algorithm>
#include <limits>

namespace parvelin {
namespace {

// Clamps at the largest uint64_t instead of wrapping, so a huge size cannot look cheap.
uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max()
                                                      : a + b;
}

uint64_t saturating_mul(uint64_t a, uint64_t b) {
  if (a != 0 && b > std::numeric_limits<uint64_t>::max() / a) {
    return std::numeric_limits<uint64_t>::max();
  }
  return a * b;
}

// Precondition: the deque is not empty. The min keeps total_cost from wrapping below zero.
void evict_front(SegmentCache& cache) {
  const uint64_t cost = cache.entries.front().cost;
  cache.total_cost -= std::min(cache.total_cost, cost);
  cache.entries.pop_front();
}

}  // namespace

// Example: 1000 bytes encoding to 200 ids cost 1000 + 4 * 200 = 1800.
uint64_t segment_cost(std::size_t text_bytes, std::size_t token_count) {
  return saturating_add(text_bytes, saturating_mul(4, token_count));
}

std::vector<TokenId> encode_segment_cached(SegmentCache& cache, const SegmentEncoder& encode,
                                           std::string_view segment) {
  // Below kMinSegmentBytes nothing is looked up or stored.
  if (segment.size() < SegmentCache::kMinSegmentBytes) return encode(segment);

  auto hit = std::find_if(cache.entries.begin(), cache.entries.end(),
                          [&](const SegmentCacheEntry& e) { return e.text == segment; });
  // A hit is moved to the back, the most recent end, and a copy of its ids is returned.
  if (hit != cache.entries.end()) {
    SegmentCacheEntry entry = std::move(*hit);
    cache.entries.erase(hit);
    cache.entries.push_back(std::move(entry));
    return cache.entries.back().ids;
  }

  std::vector<TokenId> ids = encode(segment);
  const uint64_t cost = segment_cost(segment.size(), ids.size());
  // An entry larger than the whole budget is returned uncached, so the eviction loop below can
  // always make room.
  if (cost > SegmentCache::kMaxTotalCost) return ids;
  // Evicts until there are fewer than kMaxEntries entries and the new cost fits. When the deque is
  // empty the cost is known to fit, because of the check above.
  while (cache.entries.size() >= SegmentCache::kMaxEntries ||
         (!cache.entries.empty() &&
          saturating_add(cache.total_cost, cost) > SegmentCache::kMaxTotalCost)) {
    evict_front(cache);
  }
  cache.entries.push_back({std::string(segment), ids, cost});
  cache.total_cost = saturating_add(cache.total_cost, cost);
  return ids;
}

}  // namespace parvelin
