// MoE pair sorting, tile lists and the Q4_K tile feed-forward: the documented example, the
// whole prefill pipeline against a double-precision reference, checks and launch geometry.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "gpu/emu/control.h"
#include "kernels/kernel_catalog.h"
#include "kernels/moe_tiles.h"
#include "kernels/quant_test_support.h"

namespace parvelin::kernels {
namespace {

using quant_testing::catalog_handle;
using quant_testing::DeviceBuffer;
using quant_testing::random_blocks;
using quant_testing::random_floats;

// Per-expert table length: 256 expert slots plus one trailing entry. In the documented example
// offsets[256] ends at 4, the total pair count, and its cursor also stays at 4 because no pair
// lands there.
constexpr size_t kTableEntries = 257;

// The device arrays of one sort: counts, offsets, cursors, sorted pairs and a tile list.
struct PairSort {
  // The tile arrays hold pairs + 256 entries. An expert with c pairs takes ceil(c / tile_size)
  // tiles, as in the example where 3 pairs at size 2 give 2 tiles. That is at most c + 1 tiles per
  // expert, so the total over 256 experts cannot exceed pairs + 256 for any tile size of at least
  // one. tile_count is a single counter.
  explicit PairSort(const std::vector<int32_t>& selected_host)
      : pairs(static_cast<uint32_t>(selected_host.size())),
        selected(selected_host),
        counts(kTableEntries),
        offsets(kTableEntries),
        cursors(kTableEntries),
        sorted(selected_host.size()),
        tile_count(1),
        tile_ids(selected_host.size() + 256),
        tile_starts(selected_host.size() + 256) {}

  // The four launches must run in this order. Counting fills counts, and the prefix pass fills
  // offsets and the starting cursors from them. Scattering advances each expert's cursor as it
  // places pair indices, so the cursors end at offset + count. Tile building then reads counts
  // again. Any nonzero status stops the calling test through ASSERT_EQ.
  void run(uint32_t tile_size) {
    auto h = catalog_handle();
    ASSERT_EQ(kernel_catalog_moe_count_pairs(h, nullptr, counts.get(), selected.get(), pairs), 0);
    ASSERT_EQ(
        kernel_catalog_moe_prefix_pairs(h, nullptr, offsets.get(), cursors.get(), counts.get()), 0);
    ASSERT_EQ(kernel_catalog_moe_scatter_pairs(h, nullptr, sorted.get(), cursors.get(),
                                               selected.get(), pairs),
              0);
    ASSERT_EQ(kernel_catalog_moe_build_tiles(h, nullptr, tile_count.get(), tile_ids.get(),
                                             tile_starts.get(), counts.get(), tile_size),
              0);
  }

  // Number of (token, expert) pairs, one per entry of selected.
  uint32_t pairs;
  // Expert id chosen for each pair, in pair order.
  DeviceBuffer<int32_t> selected;
  // sorted holds pair indices grouped by expert in offset order; tile_ids and tile_starts give
  // each tile's expert and its first position in sorted.
  DeviceBuffer<uint32_t> counts, offsets, cursors, sorted, tile_count, tile_ids, tile_starts;
};

// Pairs 0, 1 and 3 pick expert 3 and pair 2 picks expert 1. So counts are 1 at entry 1 and 3 at
// entry 3. The exclusive offsets are 0 up to entry 1, 1 for entries 2 and 3, and 4 from entry 4
// on. With tile size 2, expert 3 splits into tiles starting at positions 1 and 3.
TEST(MoePairSort, DocumentedExampleGivesCountsOffsetsOrderAndTiles) {
  PairSort sort({3, 3, 1, 3});
  sort.run(2);
  const auto counts = sort.counts.read();
  const auto offsets = sort.offsets.read();
  const auto cursors = sort.cursors.read();
  for (size_t e = 0; e < kTableEntries; ++e) {
    EXPECT_EQ(counts[e], e == 1 ? 1u : e == 3 ? 3u : 0u) << e;
    const uint32_t want_offset = e <= 1 ? 0u : e <= 3 ? 1u : 4u;
    EXPECT_EQ(offsets[e], want_offset) << e;
    EXPECT_EQ(cursors[e], want_offset + (e < 256 ? counts[e] : 0u)) << e;
  }
  auto sorted = sort.sorted.read();
  // Expert 1's only pair, pair 2, comes first in sorted order.
  EXPECT_EQ(sorted[0], 2u);
  // The scatter fixes only which slots belong to an expert, not the order inside them, so expert
  // 3's three slots are sorted before comparing.
  std::sort(sorted.begin() + 1, sorted.end());
  EXPECT_EQ(sorted, (std::vector<uint32_t>{2, 0, 1, 3}));
  // Three tiles: expert 1 at position 0, then expert 3 at position 1 (two pairs) and at position 3
  // (its remaining pair).
  EXPECT_EQ(sort.tile_count.read()[0], 3u);
  const auto ids = sort.tile_ids.read();
  const auto starts = sort.tile_starts.read();
  EXPECT_EQ(std::vector<uint32_t>(ids.begin(), ids.begin() + 3), (std::vector<uint32_t>{1, 3, 3}));
  EXPECT_EQ(std::vector<uint32_t>(starts.begin(), starts.begin() + 3),
            (std::vector<uint32_t>{0, 1, 3}));
}

// Host copies of one layer's Q4_K experts: gate and up (intermediate x embedding) and down
// (embedding x intermediate), laid out gate | up | down in one device allocation each.
struct Experts {
  // Each matrix has intermediate * embedding values at 256 per Q4_K block. With 512 x 256 that is
  // 512 blocks, so up starts 512 block sizes in and down starts at twice that. Each expert holds 3
  // * 512 random blocks, with the seed offset by the expert number so the experts' weights differ.
  Experts(int count, int embedding, int intermediate, uint32_t seed)
      : embedding(embedding), intermediate(intermediate) {
    const size_t gate_blocks = static_cast<size_t>(intermediate) * embedding / 256;
    up_offset = gate_blocks * kQ4KBlockBytes;
    down_offset = 2 * up_offset;
    for (int e = 0; e < count; ++e) {
      host.push_back(random_blocks(3 * gate_blocks, kQ4KBlockBytes, {q4k::kD, q4k::kDmin},
                                   seed + static_cast<uint32_t>(e)));
      device.push_back(std::make_unique<DeviceBuffer<uint8_t>>(host.back()));
    }
    // The pointer table has 256 entries, one per possible expert id; entries at or past count stay
    // zero.
    std::vector<uint64_t> addresses(256, 0);
    for (int e = 0; e < count; ++e) {
      addresses[e] = reinterpret_cast<uint64_t>(device[e]->get());
    }
    table = std::make_unique<DeviceBuffer<uint64_t>>(addresses);
  }

  // Row r of a matrix starting at byte `offset` of expert e, times a dequantised Q8_K row.
  double row_dot(int e, uint64_t offset, int r, int cols, const uint8_t* q8k_row) const {
    // Row r starts after r * cols / 256 whole blocks. Column c is decoded from block c / 256 at
    // index c % 256, multiplied by the matching Q8_K value and summed in double.
    const uint8_t* row =
        host[e].data() + offset + static_cast<size_t>(r) * cols / 256 * kQ4KBlockBytes;
    double sum = 0;
    for (int c = 0; c < cols; ++c) {
      sum += static_cast<double>(q4k_value(row + c / 256 * kQ4KBlockBytes, c % 256)) *
             q8k_value(q8k_row + c / 256 * kQ8KBlockBytes, c % 256);
    }
    return sum;
  }

  int embedding, intermediate;
  uint64_t up_offset, down_offset;
  // host keeps each expert's bytes for the reference, device[e] holds a device copy made from
  // them, and table lists those device addresses by expert id.
  std::vector<std::vector<uint8_t>> host;
  std::vector<std::unique_ptr<DeviceBuffer<uint8_t>>> device;
  std::unique_ptr<DeviceBuffer<uint64_t>> table;
};

// Each token picks top_k = 2 distinct experts from a shuffled three. The pair list is therefore
// token-major, and pair p belongs to token p / top_k.
TEST(MoeTilePipeline, RandomQ4KExpertsMatchDoublePrecision) {
  // 24 pairs over three experts: some experts need a second, shorter tile.
  const int tokens = 12, top_k = 2, embedding = 256, intermediate = 512, expert_count = 3;
  const int pairs = tokens * top_k;
  std::mt19937 rng(17);
  std::vector<int32_t> selected;
  for (int t = 0; t < tokens; ++t) {
    std::vector<int32_t> ids = {0, 1, 2};
    std::shuffle(ids.begin(), ids.end(), rng);
    selected.insert(selected.end(), ids.begin(), ids.begin() + top_k);
  }
  const auto scores_host = random_floats(pairs, 18, 0.5f);
  Experts experts(expert_count, embedding, intermediate, 40);
  PairSort sort(selected);
  sort.run(8);

  auto h = catalog_handle();
  DeviceBuffer<float> x(random_floats(static_cast<size_t>(tokens) * embedding, 19));
  // A Q8_K row takes one block per 256 values: one block for each 256-wide token row and two for
  // each 512-wide activation row.
  const size_t token_row_bytes = embedding / 256 * kQ8KBlockBytes;
  const size_t pair_row_bytes = intermediate / 256 * kQ8KBlockBytes;
  DeviceBuffer<uint8_t> x_q8k(token_row_bytes * tokens);
  DeviceBuffer<float> scores(scores_host);
  DeviceBuffer<float> activations(static_cast<size_t>(pairs) * intermediate);
  DeviceBuffer<uint8_t> activations_q8k(pair_row_bytes * pairs);
  DeviceBuffer<float> out(static_cast<size_t>(tokens) * embedding);
  // Tile bound for the launches: 24 / 8 + 256 = 259. Each expert's tile count is at most floor(c /
  // 8) + 1, so the sum stays within floor(pairs / 8) + 256. The geometry test shows this value
  // becoming the grid's y size.
  const uint32_t bound = pairs / 8 + 256;

  ASSERT_EQ(kernel_catalog_q8k_quantize_rows(h, nullptr, x_q8k.get(), x.get(), embedding, tokens),
            0);
  // Writes one activation row per pair, indexed by pair number rather than sorted position. The
  // reference below expects silu(gate) * up * score for that pair.
  ASSERT_EQ(kernel_catalog_moe_gate_up_tile8_q4k(
                h, nullptr, activations.get(), experts.table->get(), x_q8k.get(), sort.sorted.get(),
                0.0f, sort.offsets.get(), sort.counts.get(), sort.tile_count.get(),
                sort.tile_ids.get(), sort.tile_starts.get(), scores.get(), experts.up_offset,
                embedding / 256, intermediate, top_k, bound),
            0);
  // The activations are quantised again so the down projection reads Q8_K input, like the token
  // rows did.
  ASSERT_EQ(kernel_catalog_q8k_quantize_rows(h, nullptr, activations_q8k.get(), activations.get(),
                                             intermediate, pairs),
            0);
  // Every pair's embedding-wide product is added into its token's row of out, so the two pairs of
  // one token sum into the same row.
  ASSERT_EQ(
      kernel_catalog_moe_down_tile8_q4k_atomic(
          h, nullptr, out.get(), experts.table->get(), activations_q8k.get(), sort.sorted.get(),
          sort.offsets.get(), sort.counts.get(), sort.tile_count.get(), sort.tile_ids.get(),
          sort.tile_starts.get(), experts.down_offset, intermediate / 256, embedding, top_k, bound),
      0);

  const auto xq = x_q8k.read();
  const auto act = activations.read();
  const auto act_q = activations_q8k.read();
  const auto got = out.read();
  std::vector<double> want_act(act.size()), want_out(got.size(), 0.0);
  // Double-precision reference per pair: the gate and up rows of the pair's expert are dotted with
  // the token's quantised row, then combined as silu(g) * u * score.
  for (int p = 0; p < pairs; ++p) {
    const int e = selected[p];
    const uint8_t* token_row = &xq[(p / top_k) * token_row_bytes];
    for (int r = 0; r < intermediate; ++r) {
      const double g = experts.row_dot(e, 0, r, embedding, token_row);
      const double u = experts.row_dot(e, experts.up_offset, r, embedding, token_row);
      want_act[static_cast<size_t>(p) * intermediate + r] =
          g / (1 + std::exp(-g)) * u * scores_host[p];
    }
    for (int r = 0; r < embedding; ++r) {
      // The down reference reads the kernel's own quantised activations, so its check measures
      // only the down product and not the error carried over from gate/up.
      want_out[static_cast<size_t>(p / top_k) * embedding + r] +=
          experts.row_dot(e, experts.down_offset, r, intermediate, &act_q[p * pair_row_bytes]);
    }
  }
  EXPECT_LT(quant_testing::normalised_error(act, want_act), 1e-3);
  EXPECT_LT(quant_testing::normalised_error(got, want_out), 1e-3);
}

// The six pairs split three and three between two experts, so with tile size 8 each expert has one
// tile and a bound of 4 covers them. Both widths are 256, so the same block count serves the
// gate/up inputs and the down inputs.
TEST(MoeTileVariants, SplitGateUpAndWideDownEqualTheFusedForms) {
  const int tokens = 3, top_k = 2, embedding = 256, intermediate = 256;
  const int pairs = tokens * top_k;
  const std::vector<int32_t> selected = {0, 1, 1, 0, 0, 1};
  Experts experts(2, embedding, intermediate, 60);
  PairSort sort(selected);
  sort.run(8);
  auto h = catalog_handle();
  DeviceBuffer<float> x(random_floats(static_cast<size_t>(tokens) * embedding, 61));
  DeviceBuffer<uint8_t> x_q8k(kQ8KBlockBytes * tokens);
  DeviceBuffer<float> scores(random_floats(pairs, 62));
  ASSERT_EQ(kernel_catalog_q8k_quantize_rows(h, nullptr, x_q8k.get(), x.get(), embedding, tokens),
            0);
  const auto blocks = static_cast<uint32_t>(embedding / 256);
  const uint32_t bound = 4;

  DeviceBuffer<float> fused(static_cast<size_t>(pairs) * intermediate);
  DeviceBuffer<float> split(static_cast<size_t>(pairs) * intermediate);
  ASSERT_TRUE(launch_kernel_moe_gate_up_tile8_q4k(
      nullptr, fused.get(), experts.table->get(), x_q8k.get(), sort.sorted.get(), 0.0f,
      sort.offsets.get(), sort.counts.get(), sort.tile_count.get(), sort.tile_ids.get(),
      sort.tile_starts.get(), scores.get(), experts.up_offset, blocks, intermediate, top_k, bound));
  // The gate form writes into split first and up_silu then completes the same buffer. Together
  // they must equal the fused result bit for bit.
  ASSERT_TRUE(launch_kernel_moe_gate_tile8_q4k(
      nullptr, split.get(), experts.table->get(), x_q8k.get(), sort.sorted.get(),
      sort.offsets.get(), sort.counts.get(), sort.tile_count.get(), sort.tile_ids.get(),
      sort.tile_starts.get(), blocks, intermediate, top_k, bound));
  ASSERT_TRUE(launch_kernel_moe_up_silu_tile8_q4k(
      nullptr, split.get(), experts.table->get(), x_q8k.get(), sort.sorted.get(), 0.0f,
      sort.offsets.get(), sort.counts.get(), sort.tile_count.get(), sort.tile_ids.get(),
      sort.tile_starts.get(), scores.get(), experts.up_offset, blocks, intermediate, top_k, bound));
  EXPECT_EQ(split.read(), fused.read());

  DeviceBuffer<uint8_t> act_q8k(kQ8KBlockBytes * pairs);
  // The down inputs come from the fused activations, quantised one pair row at a time.
  ASSERT_EQ(
      kernel_catalog_q8k_quantize_rows(h, nullptr, act_q8k.get(), fused.get(), intermediate, pairs),
      0);
  DeviceBuffer<float> narrow(static_cast<size_t>(tokens) * embedding);
  DeviceBuffer<float> wide(static_cast<size_t>(tokens) * embedding);
  ASSERT_TRUE(launch_kernel_moe_down_tile8_q4k_atomic(
      nullptr, narrow.get(), experts.table->get(), act_q8k.get(), sort.sorted.get(),
      sort.offsets.get(), sort.counts.get(), sort.tile_count.get(), sort.tile_ids.get(),
      sort.tile_starts.get(), experts.down_offset, blocks, embedding, top_k, bound));
  // The k2 down form is compared with the plain one within a relative 1e-5 per element rather than
  // exactly.
  ASSERT_TRUE(launch_kernel_moe_down_tile8_q4k_k2_atomic(
      nullptr, wide.get(), experts.table->get(), act_q8k.get(), sort.sorted.get(),
      sort.offsets.get(), sort.counts.get(), sort.tile_count.get(), sort.tile_ids.get(),
      sort.tile_starts.get(), experts.down_offset, blocks, embedding, top_k, bound));
  const auto a = narrow.read();
  const auto b = wide.read();
  for (size_t i = 0; i < a.size(); ++i) ASSERT_NEAR(a[i], b[i], 1e-5f * (1 + std::abs(a[i])));
}

// Both pairs target token 1, with weights 0.25 and 0.75. Pair 0 carries j and pair 1 a constant 4,
// so token 1's row must be exactly 0.25 * j + 3 (at j = 8, 2 + 3 = 5). Rows 0 and 2 must read
// zero. A width of 300 runs past one 256-wide block.
TEST(MoeScatterDown, WeightedPairsAddIntoTheirTokenRow) {
  const int width = 300;
  std::vector<float> results(2 * width);
  for (int j = 0; j < width; ++j) {
    results[j] = static_cast<float>(j);
    results[width + j] = 4.0f;
  }
  DeviceBuffer<float> out(3 * width);
  DeviceBuffer<float> pair_results(results);
  DeviceBuffer<int32_t> tokens(std::vector<int32_t>{1, 1});
  DeviceBuffer<float> weights(std::vector<float>{0.25f, 0.75f});
  ASSERT_EQ(
      kernel_catalog_moe_scatter_down(catalog_handle(), nullptr, out.get(), pair_results.get(),
                                      tokens.get(), weights.get(), width, 2),
      0);
  const auto got = out.read();
  for (int j = 0; j < width; ++j) {
    EXPECT_EQ(got[j], 0.0f);
    EXPECT_EQ(got[width + j], 0.25f * static_cast<float>(j) + 3.0f) << j;
    EXPECT_EQ(got[2 * width + j], 0.0f);
  }
}

// One validation or geometry case for a MoE entry point.
struct MoeCase {
  const char* name;
  // Runs one catalog entry point and returns its status.
  std::function<CatalogStatus()> call;
  const char* message;  // nullptr: passes and launches `kernel` with `grid`
  const char* kernel = nullptr;
  // Expected grid; only its x and y are compared.
  dim3 grid{};
};

// The calls pass null buffers. Each case checks either a rejection message with no launch
// recorded, or success with exactly one recorded launch and its kernel name, grid and block width.
TEST(MoeChecksAndGeometry, MessagesAndGridsFollowTheOperations) {
  const quant_testing::ScopedRecordOnly recording;
  auto h = catalog_handle();
  const uint64_t* table = nullptr;
  const float nan = std::nanf("");
  // Fixes the input block count at 16 and varies the float parameter, up offset, intermediate
  // size, top_k and bound.
  auto gate_up = [&](float param, uint64_t up, uint32_t inter, uint32_t top_k, uint32_t bound) {
    return kernel_catalog_moe_gate_up_tile8_q4k(h, nullptr, nullptr, table, nullptr, nullptr, param,
                                                nullptr, nullptr, nullptr, nullptr, nullptr,
                                                nullptr, up, 16, inter, top_k, bound);
  };
  // Fixes the input block count at 8 and varies the down offset, embedding size, top_k and bound.
  auto down = [&](uint64_t offset, uint32_t emb, uint32_t top_k, uint32_t bound) {
    return kernel_catalog_moe_down_tile8_q4k_atomic(h, nullptr, nullptr, table, nullptr, nullptr,
                                                    nullptr, nullptr, nullptr, nullptr, nullptr,
                                                    offset, 8, emb, top_k, bound);
  };
  // Pair kernels get one block per 256 pairs, rounded up (257 → 2, 256 → 1). Gate/up gets 64
  // blocks along x for an intermediate size of 2048, and its y is the bound (100 / 8 + 256 = 268).
  // Down rounds 2050 up to 65 along x. scatter_down puts pairs along x and 300 / 256 rounded up
  // along y. Non-finite floats, zero offsets, bounds, top_k or widths are rejected.
  const MoeCase cases[] = {
      {"count zero",
       [&] { return kernel_catalog_moe_count_pairs(h, nullptr, nullptr, nullptr, 0); },
       "MoE pair count must be positive"},
      {"count 257",
       [&] { return kernel_catalog_moe_count_pairs(h, nullptr, nullptr, nullptr, 257); }, nullptr,
       "kernel_moe_count_pairs", dim3(2)},
      {"scatter zero",
       [&] { return kernel_catalog_moe_scatter_pairs(h, nullptr, nullptr, nullptr, nullptr, 0); },
       "MoE pair count must be positive"},
      {"scatter 256",
       [&] { return kernel_catalog_moe_scatter_pairs(h, nullptr, nullptr, nullptr, nullptr, 256); },
       nullptr, "kernel_moe_scatter_pairs", dim3(1)},
      {"prefix",
       [&] { return kernel_catalog_moe_prefix_pairs(h, nullptr, nullptr, nullptr, nullptr); },
       nullptr, "kernel_moe_prefix_pairs", dim3(1)},
      {"tiles zero",
       [&] {
         return kernel_catalog_moe_build_tiles(h, nullptr, nullptr, nullptr, nullptr, nullptr, 0);
       },
       "MoE tile size must be positive"},
      {"tiles",
       [&] {
         return kernel_catalog_moe_build_tiles(h, nullptr, nullptr, nullptr, nullptr, nullptr, 8);
       },
       nullptr, "kernel_moe_build_tiles", dim3(1)},
      {"gate/up nan", [&] { return gate_up(nan, 64, 2048, 8, 268); },
       "invalid Q4_K MoE gate/up launch dimensions"},
      {"gate/up infinite", [&] { return gate_up(INFINITY, 64, 2048, 8, 268); },
       "invalid Q4_K MoE gate/up launch dimensions"},
      {"gate/up offset", [&] { return gate_up(0.0f, 0, 2048, 8, 268); },
       "invalid Q4_K MoE gate/up launch dimensions"},
      {"gate/up bound", [&] { return gate_up(0.0f, 64, 2048, 8, 0); },
       "invalid Q4_K MoE gate/up launch dimensions"},
      {"gate/up 100 pairs", [&] { return gate_up(0.0f, 64, 2048, 8, 100 / 8 + 256); }, nullptr,
       "kernel_moe_gate_up_tile8_q4k", dim3(64, 268)},
      {"down top_k", [&] { return down(64, 2048, 0, 268); },
       "invalid Q4_K MoE down launch dimensions"},
      {"down embedding", [&] { return down(64, 0, 8, 268); },
       "invalid Q4_K MoE down launch dimensions"},
      {"down", [&] { return down(64, 2050, 8, 300); }, nullptr, "kernel_moe_down_tile8_q4k_atomic",
       dim3(65, 300)},
      {"scatter_down width",
       [&] {
         // With width and pair count both zero, the width message is the one reported.
         return kernel_catalog_moe_scatter_down(h, nullptr, nullptr, nullptr, nullptr, nullptr, 0,
                                                0);
       },
       "kernel dimension must be positive"},
      {"scatter_down pairs",
       [&] {
         return kernel_catalog_moe_scatter_down(h, nullptr, nullptr, nullptr, nullptr, nullptr, 300,
                                                0);
       },
       "token count must be positive"},
      {"scatter_down",
       [&] {
         return kernel_catalog_moe_scatter_down(h, nullptr, nullptr, nullptr, nullptr, nullptr, 300,
                                                7);
       },
       nullptr, "kernel_moe_scatter_down", dim3(7, 2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Draining the records first leaves only this call's launches for the next take.
    emu::take_launch_records();
    const CatalogStatus status = c.call();
    const auto records = emu::take_launch_records();
    if (c.message != nullptr) {
      // A rejected call returns status 1, its message carries the "input validation: " prefix, and
      // nothing is launched.
      EXPECT_EQ(status, 1);
      EXPECT_EQ(std::string(kernel_catalog_last_error()),
                std::string("input validation: ") + c.message);
      EXPECT_TRUE(records.empty());
      continue;
    }
    ASSERT_EQ(status, 0);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].kernel, c.kernel);
    EXPECT_EQ(records[0].grid.x, c.grid.x);
    EXPECT_EQ(records[0].grid.y, c.grid.y);
    // The prefix and tile-building passes run as one thread; every other kernel here uses 256
    // threads per block.
    const bool single = std::string(c.kernel) == "kernel_moe_prefix_pairs" ||
                        std::string(c.kernel) == "kernel_moe_build_tiles";
    EXPECT_EQ(records[0].block.x, single ? 1u : 256u);
  }
}

}  // namespace
}  // namespace parvelin::kernels
