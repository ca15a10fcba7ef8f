/*
 * Checks the next-layer backfill: layer times kept as an eight-tap moving average, a per-step
 * expert allowance that carries fractions from step to step, scale and host-to-device rate
 * settings, and per-layer queues of routed experts ordered by score. Settings are applied only
 * while the object is built, so they are read at construction.
 */
#include "runtime/next_layer_backfill.h"

#include <gtest/gtest.h>

#include <vector>

#include "settings/current_settings.h"

namespace parvelin::runtime {
namespace {

// The overlay is in force only during construction. new_next_layer_backfill gets 4 and 8; the
// tests below show layer 9 ignored and eight queued flags per layer.
NextLayerBackfill backfill_with(const std::vector<std::pair<std::string, std::string>>& values,
                                uint64_t chunk_bytes) {
  settings::SettingsOverlay overlay;
  for (const auto& [name, value] : values) overlay.insert(name, value);
  settings::ScopedSettings scope(&overlay);
  return new_next_layer_backfill(4, 8, chunk_bytes);
}

// Calls allowance once per step so the carried fraction shows up as a pattern of whole experts.
std::vector<uint64_t> allowances(NextLayerBackfill& backfill, uint32_t layer, int steps) {
  std::vector<uint64_t> out;
  for (int i = 0; i < steps; ++i) out.push_back(backfill.allowance(layer));
  return out;
}

// The first sample is taken whole, and each later one moves the average an eighth of the way: 800
// + (1600 - 800) / 8 = 900. The middle argument counts seconds, so 2 s and 5 ns give 2000000005.
TEST(NextLayerBackfill, LayerTimeIsAnEightTapMovingAverage) {
  NextLayerBackfill backfill = backfill_with({}, 1);
  backfill.record_layer_time(1, 0, 800);
  EXPECT_EQ(static_cast<uint64_t>(backfill.layer_time_ns[1]), 800u);
  backfill.record_layer_time(1, 0, 1600);
  EXPECT_EQ(static_cast<uint64_t>(backfill.layer_time_ns[1]), 900u);
  backfill.record_layer_time(9, 1, 0);  // beyond the model: ignored
  backfill.record_layer_time(2, 2, 5);
  EXPECT_EQ(static_cast<uint64_t>(backfill.layer_time_ns[2]), 2000000005u);
}

// Exact trace: 2.5 GiB/s for 1 ms is 2.56 MiB, or 2.56 experts. Taking the floor and carrying the
// rest gives 2 (0.56 left), 3 (0.12), 2 (0.68), 3.
TEST(NextLayerBackfill, AllowanceCarriesTheFraction) {
  // 1 ms at 2.5 GiB/s with 1 MiB experts is 2.5 experts a step.
  NextLayerBackfill half = backfill_with({{"DORV_NEXT_LAYER_BACKFILL_H2D_GIBS", "2.5"}}, 1 << 20);
  half.record_layer_time(0, 0, 1000000);
  EXPECT_EQ(allowances(half, 0, 4), (std::vector<uint64_t>{2, 3, 2, 3}));

  NextLayerBackfill standard = backfill_with({}, 16 << 20);  // 52 GiB/s by default
  EXPECT_DOUBLE_EQ(standard.h2d_bytes_per_sec, 55834574848.0);
  standard.record_layer_time(0, 0, 1000000);
  // 52 GiB/s for 1 ms over 16 MiB experts is 3.328 experts, so the carry yields 3, 3, 3, then 4
  // once the carry passes one.
  EXPECT_EQ(allowances(standard, 0, 4), (std::vector<uint64_t>{3, 3, 3, 4}));
  EXPECT_EQ(standard.allowance(1), 0u);  // no time measured yet
}

// Scale must be finite and not negative. Zero is kept and surrounding spaces are ignored;
// negatives, infinity, NaN and text fall back to 1.0.
TEST(NextLayerBackfill, ScaleAndRateSettings) {
  struct Case {
    const char* scale;
    double expected;
  };
  for (const Case& c : {Case{"0", 0.0}, Case{"-1", 1.0}, Case{"inf", 1.0}, Case{"nan", 1.0},
                        Case{" 0.5 ", 0.5}, Case{"x", 1.0}}) {
    NextLayerBackfill b = backfill_with({{"DORV_NEXT_LAYER_BACKFILL_SCALE", c.scale}}, 1);
    EXPECT_DOUBLE_EQ(b.scale, c.expected) << c.scale;
  }
  // Scale 0 keeps the allowance at 0 even after a full second of layer time.
  NextLayerBackfill zero = backfill_with({{"DORV_NEXT_LAYER_BACKFILL_SCALE", "0"}}, 1 << 20);
  zero.record_layer_time(0, 1, 0);
  EXPECT_EQ(zero.allowance(0), 0u);
  NextLayerBackfill bad_rate = backfill_with({{"DORV_NEXT_LAYER_BACKFILL_H2D_GIBS", "-3"}}, 1);
  EXPECT_DOUBLE_EQ(bad_rate.h2d_bytes_per_sec, 55834574848.0);
}

// There are five scores for six ids, so the sixth id is scored 0.0. Id -1 and expert 9, which lies
// past the eight flags, are left out. Sorting by score puts 5 (0.5) before 3 and 6, and sequence
// ends at 6, the number of route slots.
TEST(NextLayerBackfill, QueueKeepsOneEntryPerExpertBestFirst) {
  NextLayerBackfill backfill = backfill_with({}, 1);
  const int32_t ids[] = {3, 5, 3, 9, -1, 6};
  const float scores[] = {0.9f, 0.5f, 0.1f, 0.8f, 0.7f};  // expert 6 gets 0.0
  backfill.observe_routes(2, ids, scores);
  const BackfillQueue& queue = backfill.queues[2];
  std::vector<int32_t> order;
  for (const BackfillEntry& e : queue.entries) order.push_back(e.expert);
  EXPECT_EQ(order, (std::vector<int32_t>{5, 3, 6}));  // 3 keeps only its newest score 0.1
  EXPECT_EQ(queue.queued, (std::vector<uint8_t>{0, 0, 0, 1, 0, 1, 1, 0}));
  EXPECT_EQ(backfill.sequence, 6u);
}

// A higher score ranks first, and the order tells +0 from -0. On an exact tie, the entry whose
// first field is larger wins.
TEST(BackfillEntryOrder, TotalOrderOnScoresThenNewerFirst) {
  EXPECT_TRUE(ranks_before({1, 0, 0.5f}, {2, 0, -0.5f}));
  EXPECT_TRUE(ranks_before({1, 0, 0.0f}, {2, 0, -0.0f}));
  EXPECT_TRUE(ranks_before({2, 0, 0.5f}, {1, 0, 0.5f}));
  EXPECT_FALSE(ranks_before({1, 0, 0.5f}, {2, 0, 0.5f}));
  EXPECT_TRUE(ranks_before({1, 0, -0.25f}, {2, 0, -0.5f}));
}

}  // namespace
}  // namespace parvelin::runtime
