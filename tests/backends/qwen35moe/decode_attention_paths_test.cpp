// The full-attention decode paths against each other at positions around every switch: grouped
// attention with f32 or F16 caches, and the split paths with one, two, four or eight query heads
// per block. One full-attention layer and nothing else; the cache rows before a position are
// written directly, so that position 389 costs one token on the emulated device.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "gpu/emu/control.h"
#include "gpu/float16_bits.h"
#include "logit_compare.h"
#include "qwen_gpu_fixture.h"
#include "support/qwen_test_image.h"
#include "support/temp_dir.h"

namespace parvelin::qwen35moe::testing {
namespace {

using parvelin::testing::kQwenDecodeTestShape;
using parvelin::testing::TempDir;
using parvelin::testing::write_qwen_test_image;

constexpr QwenShape attention_only() {
  QwenShape s = kQwenDecodeTestShape;
  s.layers = 1;
  s.full_attention_interval = 1;
  return s;
}
constexpr QwenShape kShape = attention_only();

GpuSettings settings(bool split, int32_t split_min, int32_t group8_min, bool f16,
                     int32_t context = 512) {
  GpuSettings s;
  s.context_tokens = context;
  s.gqa_split = split;
  s.split_min_ctx = split_min;
  s.group8_min_ctx = group8_min;
  s.f16_kv = f16;
  return s;
}

// Keys and values of the positions before `position`, as decoded tokens would have left them:
// the same F16-exact values in either cache type, so that every path attends to equal inputs.
void fill_history(LoadedQwen& gpu, int32_t position, bool f16) {
  const uint32_t width = kShape.kv_rows();
  std::mt19937 rng(static_cast<uint32_t>(position));
  std::normal_distribution<float> dist(0.0f, 1.0f);
  LayerState& state = gpu.ctx()->layer_state[0];
  for (void* cache : {state.key_cache.get(), state.value_cache.get()}) {
    std::vector<uint16_t> halves(size_t(position) * width);
    for (uint16_t& h : halves) h = float16::float_to_half_bits(dist(rng));
    if (f16) {
      ASSERT_EQ(hipMemcpy(cache, halves.data(), halves.size() * 2, hipMemcpyHostToDevice),
                hipSuccess);
    } else {
      std::vector<float> values(halves.size());
      for (size_t i = 0; i < values.size(); ++i) values[i] = float16::half_bits_to_float(halves[i]);
      ASSERT_EQ(hipMemcpy(cache, values.data(), values.size() * 4, hipMemcpyHostToDevice),
                hipSuccess);
    }
  }
}

// Positions around every switch: one chunk or two, groups of one, two, four and eight query
// heads per block, and the split minimum.
constexpr int32_t kPositions[] = {0,   1,   31,  32,  33,  99,  100, 319,
                                  320, 321, 383, 384, 385, 387, 388, 389};

std::vector<std::vector<float>> logits_at_positions(const std::string& image, const GpuSettings& s,
                                                    int* nonzero_counters) {
  std::vector<std::vector<float>> out;
  LoadedQwen gpu(image, kShape, s);
  std::vector<int32_t> ids;
  std::vector<double> norms;
  std::vector<float> logits;
  for (int32_t p : kPositions) {
    fill_history(gpu, p, s.f16_kv);
    gpu.decode(static_cast<int32_t>((p * 37 + 11) % kShape.vocab), p, ids, norms, logits);
    out.push_back(logits);
    for (uint32_t c : gpu.arrival_counters()) *nonzero_counters += c != 0;
  }
  return out;
}

// The earlier rows hold the same F16-exact values in either cache type; only the current
// position's key and value are rounded to F16 by the F16 paths (about 5e-4 relative, and all of
// the attention at position 0), which can move an 8-bit activation after attention by one step
// (up to 0.7 % of the largest logit seen here). Paths with f32 caches differ only in the order of
// their sums and where the merge rescales (f32 rounding). Bounds relative to the largest logit:
// 1e-3 with f32 caches, 1e-2 with F16 ones, while a wrong chunk, head group or merge moves logits
// by tens of percent.
constexpr double kF32Tolerance = 1e-3;
constexpr double kF16Tolerance = 1e-2;
TEST(QwenDecodeAttentionPaths, EveryPathGivesTheGroupedResult) {
  TempDir dir;
  const std::string image = write_qwen_test_image(dir.path().string(), kShape, 23);
  int counters = 0;
  const auto baseline = logits_at_positions(image, settings(false, 1, 2048, false), &counters);
  const struct {
    const char* name;
    GpuSettings settings;
    double tolerance;
  } cases[] = {
      {"grouped, F16 cache", settings(false, 1, 2048, true), kF16Tolerance},
      {"split from the start, groups 1, 2 and 4, f32 cache", settings(true, 1, 2048, false),
       kF32Tolerance},
      {"split from the start, groups 1, 2, 4 and 8, F16 cache", settings(true, 1, 388, true),
       kF16Tolerance},
      {"split from position 99, group 8 from 384, f32 cache", settings(true, 100, 1, false),
       kF32Tolerance},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int nonzero = 0;
    const auto got = logits_at_positions(image, c.settings, &nonzero);
    EXPECT_EQ(nonzero, 0) << "last-arriving counters left behind";
    double worst = 0;
    for (size_t i = 0; i < got.size(); ++i) {
      const double err = normalised_error(got[i], baseline[i]);
      worst = std::max(worst, err);
      EXPECT_LT(err, c.tolerance) << "position " << kPositions[i];
    }
    std::printf("%s: worst normalised logit difference %.3g\n", c.name, worst);
  }
}

}  // namespace
}  // namespace parvelin::qwen35moe::testing

namespace parvelin::qwen35moe::testing {
namespace {

// The attention launch of one route step, seen through the launch record without running it:
// its grid gives the chunk count (x) and the head groups (y).
struct AttentionLaunch {
  std::string kernel;
  unsigned chunks = 0;
  unsigned groups = 0;
};

AttentionLaunch attention_launch(LoadedQwen& gpu, int32_t position) {
  emu::set_record_mode(emu::RecordMode::RecordOnly);
  (void)emu::take_launch_records();
  const int32_t status = q35_gpu_layer_route(gpu.ctx(), 0, position, nullptr, nullptr);
  auto records = emu::take_launch_records();
  emu::set_record_mode(emu::RecordMode::Off);
  EXPECT_EQ(status, 0) << take_error(gpu.ctx());
  for (const auto& r : records) {
    if (r.kernel.find("gqa") != std::string::npos) return {r.kernel, r.grid.x, r.grid.y};
  }
  return {};
}

TEST(QwenDecodeAttentionPaths, SplitPathFollowsPositionAndThresholds) {
  TempDir dir;
  const std::string image = write_qwen_test_image(dir.path().string(), kShape, 23);
  LoadedQwen split(image, kShape, settings(true, 1, 1000, true, 1024));
  const struct {
    int32_t position;
    unsigned chunks, groups;  // groups = 16 / query heads per block
    const char* kernel;
  } cases[] = {
      {0, 1, 16, "last_arriver"},    {31, 1, 16, "last_arriver"},  {32, 2, 16, "last_arriver"},
      {319, 10, 16, "last_arriver"}, {320, 11, 8, "last_arriver"}, {383, 12, 8, "last_arriver"},
      {384, 13, 4, "gqa_split<"},    {998, 32, 4, "gqa_split<"},   {999, 32, 2, "gqa_split<"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("position " + std::to_string(c.position));
    const AttentionLaunch launch = attention_launch(split, c.position);
    EXPECT_NE(launch.kernel.find(c.kernel), std::string::npos) << launch.kernel;
    EXPECT_EQ(launch.chunks, c.chunks);
    EXPECT_EQ(launch.groups, c.groups);
  }
  // Below the split minimum the grouped kernel serves, one block per key/value head.
  LoadedQwen late(image, kShape, settings(true, 500, 1000, true));
  const AttentionLaunch grouped = attention_launch(late, 498);
  EXPECT_NE(grouped.kernel.find("grouped"), std::string::npos) << grouped.kernel;
  EXPECT_NE(attention_launch(late, 499).kernel.find("gqa_split<"), std::string::npos);
}

}  // namespace
}  // namespace parvelin::qwen35moe::testing
