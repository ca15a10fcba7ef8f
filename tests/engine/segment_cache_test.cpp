#include "engine/segment_cache.h"

#include <gtest/gtest.h>

#include <limits>

#include "engine/encoder_fixture.h"

namespace parvelin {
namespace {

using testing::CountingEncoder;

// A distinct segment of `bytes` bytes.
std::string segment(char tag, std::size_t bytes) { return std::string(bytes, tag); }

std::vector<std::string> cached_texts(const SegmentCache& cache) {
  std::vector<std::string> texts;
  for (const auto& e : cache.entries) texts.push_back(e.text);
  return texts;
}

TEST(SegmentCache, OnlySegmentsOf256BytesOrMoreAreCached) {
  struct Case {
    std::size_t bytes;
    int calls_for_two_lookups;
    std::size_t entries;
  };
  const Case cases[] = {{255, 2, 0}, {256, 1, 1}, {1000, 1, 1}};
  for (const auto& c : cases) {
    CountingEncoder encoder;
    SegmentCache cache;
    const std::string text = segment('a', c.bytes);
    auto first = encode_segment_cached(cache, encoder.encoder(), text);
    auto second = encode_segment_cached(cache, encoder.encoder(), text);
    EXPECT_EQ(first, second) << c.bytes;
    EXPECT_EQ(first.size(), c.bytes);
    EXPECT_EQ(encoder.calls, c.calls_for_two_lookups) << c.bytes;
    EXPECT_EQ(cache.entries.size(), c.entries) << c.bytes;
    EXPECT_EQ(cache.total_cost, c.entries * segment_cost(c.bytes, c.bytes)) << c.bytes;
  }
}

TEST(SegmentCache, SeventeenthSegmentEvictsLeastRecentlyUsed) {
  CountingEncoder encoder;
  SegmentCache cache;
  for (char tag = 'a'; tag < 'a' + 16; ++tag) {
    (void)encode_segment_cached(cache, encoder.encoder(), segment(tag, 256));
  }
  // A hit on the oldest moves it to the back, so 'b' is now the oldest.
  (void)encode_segment_cached(cache, encoder.encoder(), segment('a', 256));
  EXPECT_EQ(encoder.calls, 16);
  (void)encode_segment_cached(cache, encoder.encoder(), segment('z', 256));
  auto texts = cached_texts(cache);
  ASSERT_EQ(texts.size(), 16u);
  EXPECT_EQ(texts.front(), segment('c', 256));
  EXPECT_EQ(texts[14], segment('a', 256));
  EXPECT_EQ(texts.back(), segment('z', 256));
  EXPECT_EQ(cache.total_cost, 16 * segment_cost(256, 256));
}

TEST(SegmentCache, CostLimitEvictsOldestAndOversizedSegmentIsNotCached) {
  CountingEncoder encoder;
  SegmentCache cache;
  // Cost of a segment of n one-id bytes is 5n: two of 400000 bytes fit in 4 MiB, a third does not.
  for (char tag : {'a', 'b', 'c'}) {
    (void)encode_segment_cached(cache, encoder.encoder(), segment(tag, 400000));
  }
  EXPECT_EQ(cached_texts(cache),
            (std::vector<std::string>{segment('b', 400000), segment('c', 400000)}));
  EXPECT_EQ(cache.total_cost, 2 * segment_cost(400000, 400000));

  // 5 * 840000 = 4200000 > 4194304: encoded, not cached, nothing evicted.
  auto ids = encode_segment_cached(cache, encoder.encoder(), segment('d', 840000));
  EXPECT_EQ(ids.size(), 840000u);
  EXPECT_EQ(cache.entries.size(), 2u);
  EXPECT_EQ(cache.total_cost, 2 * segment_cost(400000, 400000));
}

TEST(SegmentCost, Saturates) {
  constexpr auto kMax = std::numeric_limits<std::size_t>::max();
  EXPECT_EQ(segment_cost(10, 3), 22u);
  EXPECT_EQ(segment_cost(kMax, 1), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(segment_cost(1, kMax / 2), std::numeric_limits<uint64_t>::max());
}

}  // namespace
}  // namespace parvelin
