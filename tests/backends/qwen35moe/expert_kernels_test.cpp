// Routed-expert kernels on tile16 experts (gate and up rows x cols, down cols_down x rows, one
// after the other) against the host decoder's values.
#include <numeric>

#include "backends/qwen35moe/gpu/q35_kernels.h"
#include "q35_fixture.h"

namespace parvelin::qwen35moe::testing {
namespace {

constexpr int kRows = 128;     // activation rows (512 in the model)
constexpr int kCols = 64;      // input width (2048 in the model)
constexpr int kDownRows = 64;  // output width (2048 in the model)
// Products of up to 128 terms of magnitude ~10 that largely cancel: float sums differ from the
// double reference by about 1e-5 of the result.
constexpr double kSumTolerance = 2e-4;

// One routed expert's three FP4 matrices, each kept on the host for the reference products.
struct Expert {
  Fp4Matrix gate, up, down;
};

// Experts stored back to back in one device buffer, each gate | up | down in tile16.
struct ExpertSet {
  std::vector<Expert> experts;
  std::vector<uint8_t> bytes;
  // The gate size, the offset of down and the expert size are taken from each expert in turn; all
  // experts share shapes, so the last values hold for every one.
  uint64_t gate_bytes = 0;
  uint64_t down_offset = 0;
  uint64_t stride = 0;
};

// Expert e uses seeds seed+3e, +1 and +2, so no seed repeats within a set; for example seed 100
// gives expert 2 the seeds 106 to 108. Each expert's tiled gate, up and down bytes are appended in
// that order.
ExpertSet make_experts(int count, uint32_t seed) {
  ExpertSet set;
  for (int e = 0; e < count; ++e) {
    Expert x{make_fp4_matrix(kRows, kCols, true, seed + 3 * e),
             make_fp4_matrix(kRows, kCols, true, seed + 3 * e + 1),
             make_fp4_matrix(kDownRows, kRows, true, seed + 3 * e + 2)};
    for (const Fp4Matrix* m : {&x.gate, &x.up, &x.down}) {
      const auto tiled = tiled_bytes(*m);
      set.bytes.insert(set.bytes.end(), tiled.begin(), tiled.end());
    }
    set.gate_bytes = x.gate.bytes.size();
    set.down_offset = x.gate.bytes.size() + x.up.bytes.size();
    set.stride = set.down_offset + x.down.bytes.size();
    set.experts.push_back(std::move(x));
  }
  return set;
}

// Builds the table the kernels read: the start of expert id is base + id * stride, in the order of
// ids.
std::vector<ExpertAddress> addresses(const DeviceBuffer<uint8_t>& memory, const ExpertSet& set,
                                     const std::vector<int>& ids) {
  std::vector<ExpertAddress> out;
  for (int id : ids) out.push_back(memory.get() + id * set.stride);
  return out;
}

// w SiLU(gate . x)(up . x) for one expert and dequantised x.
std::vector<double> activation(const Expert& e, const std::vector<double>& x, double w) {
  const auto g = reference_product(e.gate, x, 1);
  const auto u = reference_product(e.up, x, 1);
  std::vector<double> h(kRows);
  for (int r = 0; r < kRows; ++r) h[r] = w * silu(g[r]) * u[r];
  return h;
}

std::vector<double> slice(const std::vector<double>& v, size_t at, size_t count) {
  return {v.begin() + at, v.begin() + at + count};
}

// Eight of ten experts in shuffled order, so the kernel must follow the address table rather than
// expert index. The grid is kRows / 64 = 2 by 8 experts. The output is Q8 with one scale per 32
// values, 8 x 128 / 32 = 32 scales.
TEST_F(Q35KernelTest, DecodeExpertGateUpWritesEachExpertsWeightedActivationInQ8) {
  const ExpertSet set = make_experts(10, 100);
  const std::vector<int> chosen = {7, 0, 3, 9, 1, 4, 2, 8};
  const auto weights = random_values(8, 1, 0.05f, 0.3f);
  const Q8Vector x = quantize_q8(random_values(kCols, 2, -2, 2));
  DeviceBuffer<uint8_t> d_memory(set.bytes);
  DeviceBuffer<ExpertAddress> d_experts(addresses(d_memory, set, chosen));
  DeviceBuffer<int8_t> d_q8(x.values), d_out(8 * kRows);
  DeviceBuffer<float> d_scales(x.scales), d_weights(weights), d_out_scales(8 * kRows / 32);
  ASSERT_EQ(
      launch_q35_kernel_rocmfp4_expert_gate_up<true>(
          dim3(kRows / 64, 8), dim3(32, 4), nullptr, d_experts.get(), d_q8.get(), d_scales.get(),
          d_weights.get(), d_out.get(), d_out_scales.get(), kRows, kCols, set.gate_bytes),
      hipSuccess);
  std::vector<double> expected;
  for (int e = 0; e < 8; ++e) {
    const auto h = activation(set.experts[chosen[e]], x.dequantised, weights[e]);
    expected.insert(expected.end(), h.begin(), h.end());
  }
  expect_q8_of(d_out.read(), d_out_scales.read(), expected);
}

TEST_F(Q35KernelTest, DecodeExpertDownSumsTheEightExpertsAndOverwritesTheOutput) {
  const ExpertSet set = make_experts(8, 200);
  const std::vector<int> chosen = {5, 6, 7, 0, 1, 2, 3, 4};
  // Expert e's input is the slice e * 128 of the eight concatenated activations.
  const Q8Vector h = quantize_q8(random_values(8 * kRows, 3, -2, 2));
  DeviceBuffer<uint8_t> d_memory(set.bytes);
  DeviceBuffer<ExpertAddress> d_experts(addresses(d_memory, set, chosen));
  DeviceBuffer<int8_t> d_q8(h.values);
  // The output starts at 99 while the expected sum starts at 0, so adding into old contents would
  // fail.
  DeviceBuffer<float> d_scales(h.scales), d_out(std::vector<float>(kDownRows, 99.0f));
  ASSERT_EQ(launch_q35_kernel_rocmfp4_expert_down<true>(
                dim3(32, 8), dim3(32, 4), nullptr, d_experts.get(), d_q8.get(), d_scales.get(),
                d_out.get(), kDownRows, kRows, set.down_offset),
            hipSuccess);
  std::vector<double> expected(kDownRows, 0.0);
  for (int e = 0; e < 8; ++e) {
    const auto d =
        reference_product(set.experts[chosen[e]].down, slice(h.dequantised, e * kRows, kRows), 1);
    for (int r = 0; r < kDownRows; ++r) expected[r] += d[r];
  }
  expect_near_all(d_out.read(), expected, kSumTolerance);
}

// The model's shapes and the host's geometry: 8 experts of gate/up 512 x 2048 and down
// 2048 x 512; the gate/up output feeds the down product as the host chains them.
TEST_F(Q35KernelTest, DecodeExpertsAtModelSizeChainGateUpIntoDown) {
  // At model size the gate/up grid is 512 / 64 = 8 by 8 experts. The down matrix is 2048 x 512,
  // and h carries 8 x 512 / 32 = 128 scales.
  constexpr int rows = 512, cols = 2048;
  std::vector<Expert> experts;
  std::vector<uint8_t> bytes;
  uint64_t gate_bytes = 0, down_offset = 0, stride = 0;
  for (int e = 0; e < 8; ++e) {
    Expert x{make_fp4_matrix(rows, cols, true, 500 + 3 * e),
             make_fp4_matrix(rows, cols, true, 501 + 3 * e),
             make_fp4_matrix(cols, rows, true, 502 + 3 * e)};
    for (const Fp4Matrix* m : {&x.gate, &x.up, &x.down}) {
      const auto tiled = tiled_bytes(*m);
      bytes.insert(bytes.end(), tiled.begin(), tiled.end());
    }
    gate_bytes = x.gate.bytes.size();
    down_offset = gate_bytes + x.up.bytes.size();
    stride = down_offset + x.down.bytes.size();
    experts.push_back(std::move(x));
  }
  const auto weights = random_values(8, 11, 0.05f, 0.3f);
  const Q8Vector x = quantize_q8(random_values(cols, 12, -1, 1));
  DeviceBuffer<uint8_t> d_memory(bytes);
  std::vector<ExpertAddress> table;
  for (int e = 0; e < 8; ++e) table.push_back(d_memory.get() + e * stride);
  DeviceBuffer<ExpertAddress> d_experts(table);
  DeviceBuffer<int8_t> d_q8(x.values), d_h(8 * rows);
  DeviceBuffer<float> d_scales(x.scales), d_weights(weights), d_h_scales(8 * rows / 32),
      d_out(cols);
  ASSERT_EQ(launch_q35_kernel_rocmfp4_expert_gate_up<true>(
                dim3(8, 8), dim3(32, 4), nullptr, d_experts.get(), d_q8.get(), d_scales.get(),
                d_weights.get(), d_h.get(), d_h_scales.get(), rows, cols, gate_bytes),
            hipSuccess);
  ASSERT_EQ(launch_q35_kernel_rocmfp4_expert_down<true>(
                dim3(32, 8), dim3(32, 4), nullptr, d_experts.get(), d_h.get(), d_h_scales.get(),
                d_out.get(), cols, rows, down_offset),
            hipSuccess);
  std::vector<double> h_expected;
  for (int e = 0; e < 8; ++e) {
    const auto g = reference_product(experts[e].gate, x.dequantised, 1);
    const auto u = reference_product(experts[e].up, x.dequantised, 1);
    for (int r = 0; r < rows; ++r) h_expected.push_back(weights[e] * silu(g[r]) * u[r]);
  }
  const auto h = d_h.read();
  const auto h_scales = d_h_scales.read();
  expect_q8_of(h, h_scales, h_expected);
  // The down reference uses the kernel's own Q8 output, dequantised as value times the scale of
  // its 32-block; for example index 1000 uses scale 31. This checks the down product apart from
  // the rounding in gate/up.
  std::vector<double> expected(cols, 0.0);
  for (int e = 0; e < 8; ++e) {
    std::vector<double> he(rows);
    for (int r = 0; r < rows; ++r) {
      he[r] = static_cast<double>(h[e * rows + r]) * h_scales[(e * rows + r) / 32];
    }
    const auto d = reference_product(experts[e].down, he, 1);
    for (int r = 0; r < cols; ++r) expected[r] += d[r];
  }
  expect_near_all(d_out.read(), expected, kSumTolerance);
}

// Routing of n tokens over `experts` experts, 8 distinct per token.
std::vector<int32_t> route(int n, int experts, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<int32_t> ids;
  for (int t = 0; t < n; ++t) {
    std::vector<int32_t> all(experts);
    std::iota(all.begin(), all.end(), 0);
    std::shuffle(all.begin(), all.end(), rng);
    ids.insert(ids.end(), all.begin(), all.begin() + 8);
  }
  return ids;
}

// 3 tokens give 24 pairs over 12 experts. The table lists every expert in id order, and ids index
// into it; pair p belongs to token p / 8. This gate/up kernel writes float h, which is checked
// with a tolerance.
TEST_F(Q35KernelTest, PerPairBatchedExpertsAddEveryPairIntoItsTokenRow) {
  const int n = 3, pairs = 8 * n, experts = 12;
  const ExpertSet set = make_experts(experts, 300);
  const auto ids = route(n, experts, 4);
  const auto weights = random_values(pairs, 5, 0.05f, 0.3f);
  const Q8Vector x = quantize_q8(random_values(n * kCols, 6, -2, 2));
  std::vector<int> all(experts);
  std::iota(all.begin(), all.end(), 0);
  DeviceBuffer<uint8_t> d_memory(set.bytes);
  DeviceBuffer<ExpertAddress> d_table(addresses(d_memory, set, all));
  DeviceBuffer<int32_t> d_ids(ids);
  DeviceBuffer<int8_t> d_q8(x.values);
  DeviceBuffer<float> d_scales(x.scales), d_weights(weights), d_h(pairs * kRows);
  ASSERT_EQ(launch_q35_kernel_rocmfp4_expert_gate_up_batch<true>(
                dim3(4, pairs), dim3(32, 8), nullptr, d_table.get(), d_ids.get(), d_weights.get(),
                d_q8.get(), d_scales.get(), d_h.get(), pairs, kRows, kCols, 8, set.gate_bytes),
            hipSuccess);
  std::vector<double> h_expected;
  for (int p = 0; p < pairs; ++p) {
    const auto h =
        activation(set.experts[ids[p]], slice(x.dequantised, (p / 8) * kCols, kCols), weights[p]);
    h_expected.insert(h_expected.end(), h.begin(), h.end());
  }
  expect_near_all(d_h.read(), h_expected, kSumTolerance);

  // Requantises the kernel's h on the host, so the down kernel and its reference read the same Q8
  // inputs.
  const Q8Vector h = quantize_q8(d_h.read());
  DeviceBuffer<int8_t> d_hq(h.values);
  DeviceBuffer<float> d_hs(h.scales), d_out(std::vector<float>(n * kDownRows, 0.0f));
  ASSERT_EQ(launch_q35_kernel_rocmfp4_expert_down_batch<true>(
                dim3(16, pairs), dim3(32, 8), nullptr, d_table.get(), d_ids.get(), d_hq.get(),
                d_hs.get(), d_out.get(), pairs, kDownRows, kRows, 8, set.down_offset),
            hipSuccess);
  // Down results are summed over each token's 8 pairs into that token's row of the zeroed output.
  std::vector<double> expected(n * kDownRows, 0.0);
  for (int p = 0; p < pairs; ++p) {
    const auto d =
        reference_product(set.experts[ids[p]].down, slice(h.dequantised, p * kRows, kRows), 1);
    for (int r = 0; r < kDownRows; ++r) expected[(p / 8) * kDownRows + r] += d[r];
  }
  expect_near_all(d_out.read(), expected, kSumTolerance);
}

// The pair sort and tile list the host builds before the tiled kernels.
struct Tiles {
  std::vector<uint32_t> sorted, offsets, counts, tile_ids, tile_starts;
  uint32_t count = 0;
};

// A stable counting sort of pairs by expert. For example, ids {2,0,2} with 3 experts give counts
// {1,0,2,0}, offsets {0,1,1,3}, sorted {1,0,2}, tiles (2 at 1) and (0 at 0), and count 2. counts
// has experts+1 entries, and the last stays 0.
Tiles build_tiles(const std::vector<int32_t>& ids, int experts) {
  Tiles t;
  t.counts.assign(experts + 1, 0);
  t.offsets.assign(experts + 1, 0);
  for (int32_t id : ids) ++t.counts[id];
  for (int e = 0; e < experts; ++e) t.offsets[e + 1] = t.offsets[e] + t.counts[e];
  std::vector<uint32_t> sorted(ids.size());
  std::vector<uint32_t> cursor(t.offsets.begin(), t.offsets.end() - 1);
  for (int p = 0; p < static_cast<int>(ids.size()); ++p) sorted[cursor[ids[p]]++] = p;
  t.sorted = sorted;
  for (int e = experts - 1; e >= 0; --e) {  // the tile order is free: list them backwards
    // Each expert's pairs are cut into tiles of 16, the last one possibly partial; a tile never
    // mixes experts.
    for (uint32_t s = 0; s < t.counts[e]; s += 16) {
      t.tile_ids.push_back(e);
      t.tile_starts.push_back(t.offsets[e] + s);
    }
  }
  t.count = static_cast<uint32_t>(t.tile_ids.size());
  return t;
}

struct TiledCase {
  int n;
  int experts;  // 8: every token picks the same 8, so tiles of 16 and a partial one
};

class TiledExpertTest : public Q35KernelTest, public ::testing::WithParamInterface<TiledCase> {};

TEST_P(TiledExpertTest, TilesComputeEveryPairsActivationAndDownRow) {
  const auto [n, experts] = GetParam();
  const int pairs = 8 * n;
  const ExpertSet set = make_experts(experts, 400);
  const auto ids = route(n, experts, 7);
  const Tiles tiles = build_tiles(ids, experts);
  // With 8 experts every token picks all 8. For 20 tokens each expert has 20 pairs, which gives
  // tiles of 16 and 4, and 8 x 2 = 16 tiles.
  if (experts == 8) {
    EXPECT_EQ(tiles.count, 8 * ((n + 15) / 16));
  }
  const auto weights = random_values(pairs, 8, 0.05f, 0.3f);
  const Q8Vector x = quantize_q8(random_values(n * kCols, 9, -2, 2));
  std::vector<int> all(experts);
  std::iota(all.begin(), all.end(), 0);
  DeviceBuffer<uint8_t> d_memory(set.bytes);
  DeviceBuffer<ExpertAddress> d_table(addresses(d_memory, set, all));
  DeviceBuffer<uint32_t> d_sorted(tiles.sorted), d_offsets(tiles.offsets), d_counts(tiles.counts),
      d_count(std::vector<uint32_t>{tiles.count}), d_tile_ids(tiles.tile_ids),
      d_tile_starts(tiles.tile_starts);
  DeviceBuffer<int8_t> d_q8(x.values), d_hq(pairs * kRows);
  DeviceBuffer<float> d_scales(x.scales), d_weights(weights), d_hs(pairs * kRows / 32);
  // The y extent is an upper bound on the tiles; the kernels receive the real tile count in
  // d_count. For 160 pairs this is 10 + 256 = 266.
  const unsigned bound = (pairs + 15) / 16 + 256;
  ASSERT_EQ(launch_q35_kernel_moe_gate_up_wmma<true>(
                dim3(kRows / 64, bound), dim3(32, 4), nullptr, d_hq.get(), d_hs.get(),
                d_table.get(), d_q8.get(), d_scales.get(), d_sorted.get(), d_offsets.get(),
                d_counts.get(), d_count.get(), d_tile_ids.get(), d_tile_starts.get(),
                d_weights.get(), set.gate_bytes, kCols, kRows, 8),
            hipSuccess);
  std::vector<double> h_expected;
  for (int p = 0; p < pairs; ++p) {
    const auto h =
        activation(set.experts[ids[p]], slice(x.dequantised, (p / 8) * kCols, kCols), weights[p]);
    h_expected.insert(h_expected.end(), h.begin(), h.end());
  }
  const auto hq = d_hq.read();
  const auto hs = d_hs.read();
  expect_q8_of(hq, hs, h_expected);

  // Here each pair has its own output row, not a per-token sum. The sentinel 77 is not in the
  // expected values, so every pair's row must be overwritten.
  std::vector<float> sentinel(pairs * kDownRows, 77.0f);
  DeviceBuffer<float> d_out(sentinel);
  ASSERT_EQ(launch_q35_kernel_moe_down_wmma<true>(
                dim3(32, bound), dim3(32, 4), nullptr, d_out.get(), d_table.get(), d_hq.get(),
                d_hs.get(), d_sorted.get(), d_offsets.get(), d_counts.get(), d_count.get(),
                d_tile_ids.get(), d_tile_starts.get(), set.down_offset, kRows, kDownRows, 8),
            hipSuccess);
  // As in the chained test, the reference reads the kernel's Q8 h and its scales.
  std::vector<double> expected;
  for (int p = 0; p < pairs; ++p) {
    std::vector<double> h(kRows);
    for (int r = 0; r < kRows; ++r)
      h[r] = static_cast<double>(hq[p * kRows + r]) * hs[(p * kRows + r) / 32];
    const auto d = reference_product(set.experts[ids[p]].down, h, 1);
    expected.insert(expected.end(), d.begin(), d.end());
  }
  expect_near_all(d_out.read(), expected, kSumTolerance);
}

// One routing where every expert gets full and partial tiles, and one spreading 48 pairs over 30
// experts.
INSTANTIATE_TEST_SUITE_P(Routings, TiledExpertTest,
                         ::testing::Values(TiledCase{20, 8}, TiledCase{6, 30}));

}  // namespace
}  // namespace parvelin::qwen35moe::testing
