// Kernels that rely on barriers, shared memory, wave collectives and atomics compute what they
// would on the device.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "device_buffer.h"
#include "test_kernels.h"

namespace parvelin::gpu::testing {
namespace {

// All kernels come from test_kernels.h and are launched on the emulated device that
// EmulatedDeviceTest provides; this fixture adds no state of its own.
class CollectivesTest : public EmulatedDeviceTest {};

// The device's lane permutation for one lane: a source outside the lane's segment, or beyond
// the last thread of the block, leaves the lane with its own value.
int expected_source(ShuffleKind kind, int lane, int operand, int width, int lanes_in_wave) {
  // Lanes are split into segments of width lanes: lane 13 with width 8 lies in [8, 16).
  const int segment_start = lane / width * width;
  const int segment_end = segment_start + width;
  int source = lane;
  switch (kind) {
    case ShuffleKind::Shfl:
      // Shfl wraps the operand into the segment, negatives included. With -1 and width 16, (-1 %
      // 16 + 16) % 16 = 15, so each lane reads the last lane of its segment.
      source = segment_start + ((operand % width) + width) % width;
      break;
    case ShuffleKind::Xor:
      // Lane 1 with operand 4 and width 4 gives 5, which reaches the segment end 4, so the lane
      // keeps its own value.
      source = (lane ^ operand) >= segment_end ? lane : (lane ^ operand);
      break;
    case ShuffleKind::Up:
      source = lane - operand < segment_start ? lane : lane - operand;
      break;
    case ShuffleKind::Down:
      source = lane + operand >= segment_end ? lane : lane + operand;
      break;
  }
  // In a partial wave a source past the last real lane also keeps the lane's own value. Down 8
  // over 20 threads gives lane 15 the source 23, which is at least 20, so it keeps 15.
  return source >= lanes_in_wave ? lane : source;
}

struct ShuffleCase {
  ShuffleKind kind;
  int operand;
  int width;
  int threads;
};

std::string shuffle_case_name(const ::testing::TestParamInfo<ShuffleCase>& info) {
  // Indexed by the enum's value, so this array must follow ShuffleKind's order. Negative operands
  // become "minus" because parameter names may not hold a '-'.
  static const char* const kKinds[] = {"shfl", "xor", "up", "down"};
  const ShuffleCase& c = info.param;
  const std::string operand =
      c.operand < 0 ? "minus" + std::to_string(-c.operand) : std::to_string(c.operand);
  return std::string(kKinds[static_cast<int>(c.kind)]) + "_operand" + operand + "_width" +
         std::to_string(c.width) + "_threads" + std::to_string(c.threads);
}

class ShuffleTest : public CollectivesTest, public ::testing::WithParamInterface<ShuffleCase> {};

TEST_P(ShuffleTest, EveryLaneReceivesTheValueOfItsSourceLane) {
  const ShuffleCase c = GetParam();
  std::vector<int> in(c.threads);
  // Values start at 1000 so each output names the global thread it came from.
  std::iota(in.begin(), in.end(), 1000);
  DeviceBuffer<int> d_in(in);
  DeviceBuffer<int> d_out(c.threads);
  launch_shuffle(c.kind, c.operand, c.width, d_in.get(), d_out.get(), c.threads, nullptr);
  ASSERT_EQ(hipGetLastError(), hipSuccess);
  const std::vector<int> out = d_out.read();
  for (int i = 0; i < c.threads; ++i) {
    const int wave_base = i / 32 * 32;
    // Waves are 32 lanes; 48 threads give a second wave of 16 lanes.
    const int lanes = std::min(32, c.threads - wave_base);
    const int source = expected_source(c.kind, i - wave_base, c.operand, c.width, lanes);
    EXPECT_EQ(out[i], 1000 + wave_base + source) << "thread " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Shuffles, ShuffleTest,
    ::testing::Values(
        ShuffleCase{ShuffleKind::Shfl, 5, 32, 64}, ShuffleCase{ShuffleKind::Shfl, 3, 8, 32},
        ShuffleCase{ShuffleKind::Shfl, -1, 16, 32}, ShuffleCase{ShuffleKind::Xor, 1, 32, 64},
        ShuffleCase{ShuffleKind::Xor, 16, 32, 32},
        ShuffleCase{ShuffleKind::Xor, 4, 4, 32},    // leaves its segment: own value
        ShuffleCase{ShuffleKind::Xor, 16, 32, 48},  // partial last wave
        ShuffleCase{ShuffleKind::Up, 1, 32, 32}, ShuffleCase{ShuffleKind::Up, 2, 8, 32},
        ShuffleCase{ShuffleKind::Down, 1, 32, 96}, ShuffleCase{ShuffleKind::Down, 4, 16, 32},
        ShuffleCase{ShuffleKind::Down, 8, 32, 20}),
    shuffle_case_name);

TEST_F(CollectivesTest, ShuffleSpotValuesMatchTheDevice) {
  std::vector<int> in(32);
  std::iota(in.begin(), in.end(), 0);
  DeviceBuffer<int> d_in(in);
  DeviceBuffer<int> d_out(32);
  launch_shuffle(ShuffleKind::Down, 1, 4, d_in.get(), d_out.get(), 32, nullptr);
  std::vector<int> out = d_out.read();
  // Down 1 within segments of 4: lanes 3 and 7 would read past their segment, so they keep 3 and
  // 7.
  EXPECT_EQ(std::vector<int>(out.begin(), out.begin() + 8),
            (std::vector<int>{1, 2, 3, 3, 5, 6, 7, 7}));
  launch_shuffle(ShuffleKind::Up, 2, 8, d_in.get(), d_out.get(), 32, nullptr);
  out = d_out.read();
  // Up 2 within segments of 8: lanes 0 and 1 have no lane two below them in their segment, so they
  // keep their own values.
  EXPECT_EQ(std::vector<int>(out.begin(), out.begin() + 8),
            (std::vector<int>{0, 1, 0, 1, 2, 3, 4, 5}));
}

TEST_F(CollectivesTest, VotesSeeEveryLaneOfTheirWave) {
  // 80 threads make waves of 32, 32 and 16; masks, any and all each hold one entry per wave.
  std::vector<int> in(80, 0);
  for (int i = 0; i < 32; ++i) in[i] = 1;  // wave 0: all
  in[32 + 3] = 1;                          // wave 1: some
  // Any nonzero value votes true, so 7 sets lane 31's bit like a 1.
  in[32 + 31] = 7;
  // wave 2 (16 lanes): none
  DeviceBuffer<int> d_in(in);
  DeviceBuffer<unsigned long long> masks(3);
  DeviceBuffer<int> any(3), all(3);
  launch_vote(d_in.get(), masks.get(), any.get(), all.get(), 80, nullptr);
  ASSERT_EQ(hipGetLastError(), hipSuccess);
  EXPECT_EQ(masks.read(),
            (std::vector<unsigned long long>{0xffffffffull, (1ull << 3) | (1ull << 31), 0}));
  EXPECT_EQ(any.read(), (std::vector<int>{1, 1, 0}));
  EXPECT_EQ(all.read(), (std::vector<int>{1, 0, 0}));
}

TEST_F(CollectivesTest, CountingBarriersSeeEveryThreadsVote) {
  struct Case {
    int threads;
    int every;  // thread t votes 1 when t % every == 0; 0 means nobody votes
    int count;
  };
  // 96 threads voting every third gives t = 0, 3, ..., 93, which is 32 votes. Every 0 makes nobody
  // vote, and 50 of 50 gives all true.
  for (const Case c : {Case{96, 3, 32}, Case{1, 1, 1}, Case{50, 1, 50}, Case{64, 0, 0}}) {
    std::vector<int> in(c.threads);
    for (int t = 0; t < c.threads; ++t) in[t] = c.every != 0 && t % c.every == 0;
    DeviceBuffer<int> d_in(in);
    DeviceBuffer<int> out(3 * c.threads);
    launch_barrier_votes(d_in.get(), out.get(), c.threads, nullptr);
    ASSERT_EQ(hipGetLastError(), hipSuccess);
    const std::vector<int> values = out.read();
    for (int t = 0; t < c.threads; ++t) {
      // Each thread writes three values: the count, whether all voted and whether any voted. Every
      // thread must see the same totals.
      EXPECT_EQ(values[3 * t], c.count) << c.threads << " threads, thread " << t;
      EXPECT_EQ(values[3 * t + 1], c.count == c.threads ? 1 : 0);
      EXPECT_EQ(values[3 * t + 2], c.count > 0 ? 1 : 0);
    }
  }
}

TEST_F(CollectivesTest, BlockReductionThroughSharedMemoryAndBarriers) {
  for (const int threads : {2, 64, 256, 1024}) {
    constexpr int kBlocks = 9;
    std::vector<float> in(kBlocks * threads);
    // Inputs are integers 0 to 12, so even 1024 of them sum to at most 12288. That is exact in
    // float whatever the order of addition, which allows exact comparison.
    for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>((i * 7) % 13);
    DeviceBuffer<float> d_in(in);
    DeviceBuffer<float> d_out(kBlocks);
    launch_block_sum(d_in.get(), d_out.get(), kBlocks, threads, nullptr);
    ASSERT_EQ(hipStreamSynchronize(nullptr), hipSuccess);
    const std::vector<float> out = d_out.read();
    for (int b = 0; b < kBlocks; ++b) {
      const float expected =
          std::accumulate(in.begin() + b * threads, in.begin() + (b + 1) * threads, 0.0f);
      EXPECT_EQ(out[b], expected) << threads << " threads, block " << b;
    }
  }
}

TEST_F(CollectivesTest, Wave32ShuffleReductionsGiveSumAndMaximum) {
  constexpr int kRows = 50;
  std::vector<float> in(kRows * 32);
  // Integers from -50 to 50; a row of 32 sums to at most 1600 in magnitude, so the sum is exact
  // and order-free.
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>((i * 37) % 101) - 50.0f;
  DeviceBuffer<float> d_in(in);
  DeviceBuffer<float> sums(kRows), maxima(kRows);
  launch_wave_reductions(d_in.get(), sums.get(), maxima.get(), kRows, nullptr);
  ASSERT_EQ(hipGetLastError(), hipSuccess);
  const std::vector<float> s = sums.read();
  const std::vector<float> m = maxima.read();
  for (int r = 0; r < kRows; ++r) {
    EXPECT_EQ(s[r], std::accumulate(in.begin() + r * 32, in.begin() + (r + 1) * 32, 0.0f));
    EXPECT_EQ(m[r], *std::max_element(in.begin() + r * 32, in.begin() + (r + 1) * 32));
  }
}

TEST_F(CollectivesTest, WaveReductionHelpersAreBitIdenticalToTheShuffleButterfly) {
  constexpr int kThreads = 52;  // a full wave and a partial one
  std::vector<float> in(kThreads);
  uint32_t state = 12345;
  for (float& v : in) {
    state = state * 1664525u + 1013904223u;
    // state >> 8 is a 24-bit integer; times 2^-20 it lies in [0, 16), and minus 8 gives [-8, 8).
    v = static_cast<float>(state >> 8) * 0x1p-20f - 8.0f;  // varied magnitudes and signs
  }
  // Lane 5 is in the first wave, so that wave's maximum must pass over the NaN; the check on mh[0]
  // confirms it did.
  in[5] = std::nanf("");  // fmaxf skips NaN
  DeviceBuffer<float> d_in(in);
  DeviceBuffer<float> sum_helper(kThreads), sum_shuffles(kThreads);
  DeviceBuffer<float> max_helper(kThreads), max_shuffles(kThreads);
  launch_reduction_forms(d_in.get(), sum_helper.get(), sum_shuffles.get(), max_helper.get(),
                         max_shuffles.get(), kThreads, nullptr);
  ASSERT_EQ(hipGetLastError(), hipSuccess);
  const auto sh = sum_helper.read();
  const auto ss = sum_shuffles.read();
  const auto mh = max_helper.read();
  const auto ms = max_shuffles.read();
  for (int i = 0; i < kThreads; ++i) {
    // memcmp compares bits, so a sign of zero or a different rounding order between the two forms
    // would show; EXPECT_EQ on floats would miss the first.
    EXPECT_EQ(std::memcmp(&sh[i], &ss[i], sizeof(float)), 0) << i << ": " << sh[i] << " " << ss[i];
    EXPECT_EQ(std::memcmp(&mh[i], &ms[i], sizeof(float)), 0) << i << ": " << mh[i] << " " << ms[i];
  }
  EXPECT_FALSE(std::isnan(mh[0]));
}

TEST_F(CollectivesTest, WaitingWaveAndFinishingWavesShareABlock) {
  constexpr int kThreads = 200;
  std::vector<float> in(kThreads);
  std::iota(in.begin(), in.end(), 1.0f);
  DeviceBuffer<float> d_in(in);
  constexpr int kBlocks = 3;
  DeviceBuffer<float> out(kBlocks * kThreads);
  launch_first_wave_sum(d_in.get(), out.get(), kThreads, nullptr);
  ASSERT_EQ(hipGetLastError(), hipSuccess);
  const std::vector<float> values = out.read();
  for (int b = 0; b < kBlocks; ++b) {
    const float* row = values.data() + b * kThreads;
    // The first wave writes the sum of inputs 1 to 32 into slot 0, which is 32 * 33 / 2 = 528.
    // Threads 32 and up each write twice their input, and lanes 1 to 31 are not checked.
    EXPECT_EQ(row[0], 32.0f * 33.0f / 2.0f) << "block " << b;
    for (int i = 32; i < kThreads; ++i)
      EXPECT_EQ(row[i], 2.0f * in[i]) << "block " << b << ", " << i;
  }
}

TEST_F(CollectivesTest, AtomicsFromManyBlocksLoseNoUpdate) {
  constexpr int kBlocks = 300;
  constexpr int kThreads = 128;
  constexpr int kTotal = kBlocks * kThreads;
  AtomicTotals initial{0, 0.0f, -1, 1 << 30, 0, 0, 0};
  DeviceBuffer<AtomicTotals> totals(std::vector<AtomicTotals>{initial});
  launch_atomics(totals.get(), kBlocks, kThreads, nullptr);
  ASSERT_EQ(hipStreamSynchronize(nullptr), hipSuccess);
  const AtomicTotals t = totals.read()[0];
  EXPECT_EQ(t.count, static_cast<unsigned>(kTotal));
  // Each of the 38400 threads adds 0.25, for 9600. Every partial sum is a multiple of 0.25 below
  // 2^24 quarters, so no addition rounds.
  EXPECT_EQ(t.sum, kTotal * 0.25f);  // exact: every partial sum is representable
  EXPECT_EQ(t.maximum, kTotal - 1);
  EXPECT_EQ(t.minimum, 0);
  // Sum of thread indices 0 to 38399 is 737,260,800, and shifted by 20 it needs more than 32 bits.
  // A lost carry in the 64-bit add would show here.
  EXPECT_EQ(t.wide, (static_cast<unsigned long long>(kTotal) * (kTotal - 1) / 2) << 20);
  EXPECT_EQ(t.cas_count, static_cast<unsigned>(kTotal));
  EXPECT_EQ(t.exchanged, 42);
}

TEST_F(CollectivesTest, DynamicSharedMemoryIsPrivateToEachBlock) {
  constexpr int kRows = 33;
  for (const int width : {1, 100, 1024}) {
    std::vector<float> data(kRows * width);
    std::iota(data.begin(), data.end(), 0.0f);
    DeviceBuffer<float> d_data(data);
    // Each of the 33 rows is reversed in place through its block's dynamic shared memory; any
    // block reading another's shared data would mix rows.
    launch_reverse(d_data.get(), kRows, width, nullptr);
    ASSERT_EQ(hipGetLastError(), hipSuccess);
    const std::vector<float> out = d_data.read();
    for (int r = 0; r < kRows; ++r) {
      for (int i = 0; i < width; ++i) {
        ASSERT_EQ(out[r * width + i], data[r * width + width - 1 - i]) << "width " << width;
      }
    }
  }
}

TEST_F(CollectivesTest, ThreeDimensionalGridSeesItsCoordinates) {
  const dim3 grid(3, 4, 5);
  const dim3 block(4, 2, 3);
  // 60 blocks of 24 threads make 1440 threads. Each writes 12 values: block index, thread index,
  // grid size and block size, in x, y, z order.
  const size_t threads = size_t{3} * 4 * 5 * 4 * 2 * 3;
  DeviceBuffer<unsigned> out(threads * 12);
  launch_coordinates(out.get(), grid, block, nullptr);
  ASSERT_EQ(hipGetLastError(), hipSuccess);
  const std::vector<unsigned> values = out.read();
  size_t slot = 0;
  // Slots follow threadIdx.x fastest, then y and z within a block, then blocks with x fastest and
  // z slowest.
  for (unsigned bz = 0; bz < 5; ++bz)
    for (unsigned by = 0; by < 4; ++by)
      for (unsigned bx = 0; bx < 3; ++bx)
        for (unsigned tz = 0; tz < 3; ++tz)
          for (unsigned ty = 0; ty < 2; ++ty)
            for (unsigned tx = 0; tx < 4; ++tx, ++slot) {
              const std::vector<unsigned> expected = {bx, by, bz, tx, ty, tz, 3, 4, 5, 4, 2, 3};
              ASSERT_EQ(std::vector<unsigned>(values.begin() + slot * 12,
                                              values.begin() + slot * 12 + 12),
                        expected)
                  << "slot " << slot;
            }
}

}  // namespace
}  // namespace parvelin::gpu::testing
