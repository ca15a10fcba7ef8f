// Q2_K expert operations and the router activation: geometry, tile assignment of the grouped
// form, and results against a double-precision product of the decoded Q2_K weights.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "expert_test_support.h"
#include "kernels/q2k_experts.h"
#include "kernels/router_score.h"

namespace parvelin::kernels {
namespace {

using namespace quant_testing;

// Expected kernel name with the grid and block sizes along x and y.
struct Launch {
  std::string kernel;
  uint32_t grid_x, grid_y, block_x, block_y;
};

// Q8_K expert forms use 8 by 32 threads and one block per 32 rows (2048 → 64, 33 → 2), with
// experts or tiles along y. The f32 batch forms use 32 by 2 threads, one block per two rows (5 →
// 3) and one per eight items (9 → 2). Router, softmax and gather kernels use 256 threads: flat
// counts round up per 256 (257 → 2), and row forms get one block per row. No case asks for dynamic
// shared memory.
TEST(Q2KGeometry, BlocksOf32RowsForQ8KFormsAndTwoRowsOfEightItemsForF32Forms) {
  const KernelCatalogHandle h = catalog_handle();
  const struct {
    std::function<CatalogStatus()> call;
    Launch want;
  } cases[] = {
      {[&] {
         return kernel_catalog_q2k_matvec_dp4a_experts(h, nullptr, nullptr, nullptr, nullptr, 8,
                                                       2048, 6144, 0, 0);
       },
       {"kernel_q2k_matvec_dp4a_experts", 64, 8, 8, 32}},
      {[&] {
         return kernel_catalog_q2k_matvec_dp4a_grouped_8(h, nullptr, nullptr, nullptr, nullptr,
                                                         nullptr, nullptr, nullptr, nullptr, 3, 3,
                                                         33, 256, 0, 1);
       },
       {"kernel_q2k_matvec_dp4a_grouped_8", 2, 3, 8, 32}},
      {[&] {
         return kernel_catalog_q2k_batch_indexed_8(h, nullptr, nullptr, 0, nullptr, nullptr,
                                                   nullptr, 5, 256, 9);
       },
       {"kernel_q2k_batch_indexed_8", 3, 2, 32, 2}},
      {[&] {
         return kernel_catalog_q2k_batch_contig_8(h, nullptr, nullptr, 0, nullptr, nullptr, 4, 512,
                                                  8);
       },
       {"kernel_q2k_batch_contig_8", 2, 1, 32, 2}},
      {[&] { return kernel_catalog_router_act(h, nullptr, nullptr, 257); },
       {"kernel_router_act", 2, 1, 256, 1}},
      {[&] { return kernel_catalog_router_act_batch(h, nullptr, nullptr, 256, 3); },
       {"kernel_router_act_batch", 3, 1, 256, 1}},
      {[&] {
         return launch_kernel_softmax_topk(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                           nullptr, 256, 8, 7)
                    ? 0
                    : 2;
       },
       {"kernel_softmax_topk", 7, 1, 256, 1}},
      {[&] {
         return launch_kernel_softmax_topk_basic(nullptr, nullptr, nullptr, nullptr, nullptr, 64, 6,
                                                 2)
                    ? 0
                    : 2;
       },
       {"kernel_softmax_topk", 2, 1, 256, 1}},
      {[&] {
         return launch_kernel_gather_indexed_pointers(nullptr, nullptr, nullptr, nullptr, 257, 4)
                    ? 0
                    : 2;
       },
       {"kernel_gather_indexed_pointers", 2, 1, 256, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want.kernel);
    ScopedRecordOnly record;
    ASSERT_EQ(c.call(), 0) << kernel_catalog_last_error();
    const auto records = emu::take_launch_records();
    ASSERT_EQ(records.size(), 1u);
    const auto& r = records[0];
    EXPECT_EQ(r.kernel, c.want.kernel);
    EXPECT_EQ(r.grid.x, c.want.grid_x);
    EXPECT_EQ(r.grid.y, c.want.grid_y);
    EXPECT_EQ(r.grid.z, 1u);
    EXPECT_EQ(r.block.x, c.want.block_x);
    EXPECT_EQ(r.block.y, c.want.block_y);
    EXPECT_EQ(r.block.z, 1u);
    EXPECT_EQ(r.dynamic_shared_bytes, 0u);
  }
}

// The product of row r of a Q2_K matrix with Q8_K row x_row, in double.
std::vector<double> q2k_by_q8k(const std::vector<uint8_t>& m, const std::vector<uint8_t>& x,
                               int x_row, int rows, int cols) {
  // Decodes each Q2_K weight and the Q8_K input value and accumulates the product in double
  // through reference_product.
  return reference_product([&](int r, int c) { return q2k_matrix_value(m, cols, r, c); },
                           [&](int c) { return q8k_row_value(x, cols, x_row, c); }, rows, cols);
}

// Returns row `row` of a flat buffer whose rows are `width` values wide.
std::vector<float> slice(const std::vector<float>& v, size_t row, size_t width) {
  return {v.begin() + row * width, v.begin() + (row + 1) * width};
}

TEST(Q2KResults, ExpertsWithSharedOrOwnInputRowMatchTheDecodedProduct) {
  const int experts = 3, rows = 37, cols = 512;
  const DeviceExperts d =
      make_device_experts(experts, [&](uint32_t seed) { return random_q2k(rows, cols, seed); });
  const auto x = random_q8k_rows(experts, cols, 41);
  DeviceBuffer<uint8_t> dx(x);
  // With flag 0 every expert reads Q8_K row 0; with flag 1 expert e reads row e. Output holds each
  // expert's rows one after another, and the matrices are read at each expert's second offset.
  for (int32_t flag : {0, 1}) {
    SCOPED_TRACE(flag);
    DeviceBuffer<float> out(size_t(experts) * rows);
    ASSERT_EQ(kernel_catalog_q2k_matvec_dp4a_experts(catalog_handle(), nullptr, d.table->get(),
                                                     dx.get(), out.get(), experts, rows, cols,
                                                     d.second_offset, flag),
              0)
        << kernel_catalog_last_error();
    const auto got = out.read();
    for (int e = 0; e < experts; ++e) {
      EXPECT_LT(normalised_error(slice(got, e, rows),
                                 q2k_by_q8k(d.second[e], x, flag ? e : 0, rows, cols)),
                1e-5)
          << "expert " << e;
    }
  }
}

// Three experts with 9, 0 and 8 pairs: tile offsets 0, 2, 2, 3; tile 1 holds the first
// expert's ninth pair alone.
TEST(Q2KResults, GroupedTilesServeEveryPairOfTheirExpertOnce) {
  // Pairs 0 to 8 belong to expert 0 and pairs 9 to 16 to expert 2. Expert 1 has none, so its pair
  // and tile offsets equal the next entries, 9 and 2.
  const int experts = 3, rows = 33, cols = 256, tokens = 6;
  const std::vector<uint32_t> counts = {9, 0, 8}, pair_offsets = {0, 9, 9, 17},
                              tile_offsets = {0, 2, 2, 3};
  const int pairs = 17, tiles = 3;
  std::vector<int32_t> token_index(pairs);
  // Pair p reads token (p * 5 + 1) % 6, so tokens repeat and arrive out of order; for example pair
  // 2 reads token 5.
  for (int p = 0; p < pairs; ++p) token_index[p] = (p * 5 + 1) % tokens;
  const DeviceExperts d =
      make_device_experts(experts, [&](uint32_t seed) { return random_q2k(rows, cols, seed); });
  DeviceBuffer<int32_t> dindex(token_index);
  DeviceBuffer<uint32_t> dcounts(counts), dpairs(pair_offsets), dtiles(tile_offsets);
  // With flag 1 each pair's input row is gathered from the token rows through token_index. With
  // flag 0 x holds one row per pair, read by pair number.
  for (int32_t flag : {1, 0}) {
    SCOPED_TRACE(flag);
    const auto x = random_q8k_rows(flag ? tokens : pairs, cols, 43);
    DeviceBuffer<uint8_t> dx(x);
    DeviceBuffer<float> out(size_t(pairs) * rows);
    ASSERT_EQ(kernel_catalog_q2k_matvec_dp4a_grouped_8(
                  catalog_handle(), nullptr, d.table->get(), dx.get(), dindex.get(), dcounts.get(),
                  dpairs.get(), dtiles.get(), out.get(), experts, tiles, rows, cols, d.first_offset,
                  flag),
              0)
        << kernel_catalog_last_error();
    const auto got = out.read();
    for (int p = 0; p < pairs; ++p) {
      const int expert = p < 9 ? 0 : 2;
      const auto want = q2k_by_q8k(d.first[expert], x, flag ? token_index[p] : p, rows, cols);
      EXPECT_LT(normalised_error(slice(got, p, rows), want), 1e-5) << "pair " << p;
    }
  }
}

TEST(Q2KResults, BatchedF32FormsGatherOrReadTokenRowsInOrder) {
  const int rows = 5, cols = 512, items = 9, tokens = 4;
  const auto matrix = random_q2k(rows, cols, 51);
  // 200 filler bytes precede the matrix, and both kernels are given byte offset 200 to reach it.
  std::vector<uint8_t> with_pad(200, 0xee);
  with_pad.insert(with_pad.end(), matrix.begin(), matrix.end());
  const std::vector<int32_t> token_index = {3, 0, 2, 2, 1, 0, 3, 1, 2};
  const auto token_rows = random_floats(size_t(tokens) * cols, 52);
  const auto item_rows = random_floats(size_t(items) * cols, 53);
  DeviceBuffer<uint8_t> dm(with_pad);
  DeviceBuffer<int32_t> dindex(token_index);
  DeviceBuffer<float> dtokens(token_rows), ditems(item_rows), indexed(size_t(items) * rows),
      contig(size_t(items) * rows);
  // The indexed form multiplies token_rows[token_index[i]] and the contiguous form multiplies item
  // row i. Nine items leave the second group of eight holding one item.
  ASSERT_EQ(
      kernel_catalog_q2k_batch_indexed_8(catalog_handle(), nullptr, dm.get(), 200, dtokens.get(),
                                         dindex.get(), indexed.get(), rows, cols, items),
      0);
  ASSERT_EQ(kernel_catalog_q2k_batch_contig_8(catalog_handle(), nullptr, dm.get(), 200,
                                              ditems.get(), contig.get(), rows, cols, items),
            0);
  const auto got_indexed = indexed.read(), got_contig = contig.read();
  const auto w = [&](int r, int c) { return q2k_matrix_value(matrix, cols, r, c); };
  for (int i = 0; i < items; ++i) {
    const auto want_indexed = reference_product(
        w, [&](int c) { return double(token_rows[size_t(token_index[i]) * cols + c]); }, rows,
        cols);
    const auto want_contig = reference_product(
        w, [&](int c) { return double(item_rows[size_t(i) * cols + c]); }, rows, cols);
    EXPECT_LT(normalised_error(slice(got_indexed, i, rows), want_indexed), 1e-5) << "item " << i;
    EXPECT_LT(normalised_error(slice(got_contig, i, rows), want_contig), 1e-5) << "item " << i;
  }
}

// sqrt(softplus(v)), computed in double.
double router_reference(double v) { return std::sqrt(std::log1p(std::exp(v))); }

TEST(RouterActivation, ScoresEveryLogitInPlaceOnceAndNothingBeyond) {
  // The fixed logits cover negatives, zero, values on both sides of 20 and large inputs up to 500.
  std::vector<float> logits = {0.0f, 1.0f, -1.0f, 4.5f, -30.0f, 19.9f, 20.1f, 88.0f, 500.0f};
  for (float v : random_floats(300, 61, 3.0f)) logits.push_back(v);
  const int experts = 103, tokens = 3;  // 309 values
  ASSERT_EQ(logits.size(), size_t(experts * tokens));
  // One extra value after the 309 logits must stay 7.0 in both buffers.
  std::vector<float> guarded = logits;
  guarded.push_back(7.0f);  // past the last value: untouched
  DeviceBuffer<float> single(guarded), batch(guarded);
  // The single form gets only the expert count, so only the first 103 values are scored and the
  // rest must be unchanged.
  ASSERT_EQ(kernel_catalog_router_act(catalog_handle(), nullptr, single.get(), experts), 0);
  ASSERT_EQ(
      kernel_catalog_router_act_batch(catalog_handle(), nullptr, batch.get(), experts, tokens), 0);
  const auto got_single = single.read(), got_batch = batch.read();
  for (size_t i = 0; i < guarded.size(); ++i) {
    const bool in_single = i < size_t(experts), in_batch = i < logits.size();
    const double want = router_reference(guarded[i]);
    SCOPED_TRACE(guarded[i]);
    if (in_single) {
      // The tolerance is 1e-6 scaled by max(1, want).
      EXPECT_NEAR(got_single[i], want, 1e-6 * std::max(1.0, want));
    } else {
      EXPECT_EQ(got_single[i], guarded[i]);
    }
    if (in_batch) {
      EXPECT_NEAR(got_batch[i], want, 1e-6 * std::max(1.0, want));
      // The batch output must also match the host router_score bit for bit.
      EXPECT_EQ(got_batch[i], router_score(guarded[i]));  // the host form agrees
    } else {
      EXPECT_EQ(got_batch[i], guarded[i]);
    }
  }
}

TEST(RouterUnlaunchedKernels, SoftmaxTopKAndPointerGather) {
  const int experts = 20, top_k = 4, row_count = 3;
  auto logits = random_floats(size_t(experts) * row_count, 71, 2.0f);
  logits[5] = logits[6] = 9.0f;  // a tie in row 0: the lower index comes first
  std::vector<float> bias(experts, 0.0f);
  bias[19] = 10.0f;  // steers the choice, not the weight
  DeviceBuffer<float> dl(logits), dbias(bias), weights(row_count * top_k),
      probs(size_t(experts) * row_count), sums(row_count), plain_weights(row_count * top_k);
  DeviceBuffer<int32_t> indices(row_count * top_k), plain_indices(row_count * top_k);
  ASSERT_TRUE(launch_kernel_softmax_topk(nullptr, dl.get(), weights.get(), indices.get(),
                                         probs.get(), dbias.get(), sums.get(), experts, top_k,
                                         row_count));
  ASSERT_TRUE(launch_kernel_softmax_topk_basic(nullptr, dl.get(), plain_weights.get(),
                                               plain_indices.get(), nullptr, experts, top_k,
                                               row_count));
  const auto got_w = weights.read(), got_p = probs.read(), got_s = sums.read(),
             got_plain_w = plain_weights.read();
  const auto got_i = indices.read(), got_plain_i = plain_indices.read();
  for (int row = 0; row < row_count; ++row) {
    SCOPED_TRACE(row);
    std::vector<double> p(experts);
    // The reference softmax subtracts the row maximum before exponentiating.
    double total = 0, top = -1e30;
    for (int e = 0; e < experts; ++e) top = std::max(top, double(logits[row * experts + e]));
    for (int e = 0; e < experts; ++e) total += p[e] = std::exp(logits[row * experts + e] - top);
    std::vector<int> order(experts);
    for (int e = 0; e < experts; ++e) order[e] = e, p[e] /= total;
    for (int e = 0; e < experts; ++e) EXPECT_NEAR(got_p[row * experts + e], p[e], 1e-6);
    // Ranks experts by probability plus bias, highest first; stable_sort keeps the lower expert
    // index first on ties.
    const auto ranked = [&](const std::vector<double>& bias_of) {
      std::vector<int> o = order;
      std::stable_sort(o.begin(), o.end(),
                       [&](int a, int b) { return p[a] + bias_of[a] > p[b] + bias_of[b]; });
      return o;
    };
    // A bias of 10 on expert 19 outweighs any probability, which is at most 1, so expert 19 leads
    // every biased row.
    const auto biased = ranked(std::vector<double>(bias.begin(), bias.end()));
    const auto plain = ranked(std::vector<double>(experts, 0.0));
    double chosen = 0;
    for (int k = 0; k < top_k; ++k) {
      EXPECT_EQ(got_i[row * top_k + k], biased[k]);
      // The returned weight is the unbiased probability of each chosen expert. The sums entry must
      // total these chosen probabilities.
      EXPECT_NEAR(got_w[row * top_k + k], p[biased[k]], 1e-6);
      EXPECT_EQ(got_plain_i[row * top_k + k], plain[k]);
      EXPECT_NEAR(got_plain_w[row * top_k + k], p[plain[k]], 1e-6);
      chosen += p[biased[k]];
    }
    EXPECT_NEAR(got_s[row], chosen, 1e-6);
  }
  // The plain ranking of row 0 must start with the tied experts 5 and 6, lower index first.
  EXPECT_EQ(got_plain_i[0], 5);
  EXPECT_EQ(got_plain_i[1], 6);

  const std::vector<uint64_t> pointers = {0x1000, 0x2000, 0x3000};
  // Indices -1 and 3 fall outside the three pointers and must gather as 0; the others copy
  // pointers[index].
  const std::vector<int32_t> index = {2, 0, -1, 3, 1, 2};
  DeviceBuffer<uint64_t> dp(pointers), gathered(index.size());
  DeviceBuffer<int32_t> di(index);
  ASSERT_TRUE(launch_kernel_gather_indexed_pointers(nullptr, dp.get(), di.get(), gathered.get(),
                                                    int32_t(index.size()), 3));
  EXPECT_EQ(gathered.read(), (std::vector<uint64_t>{0x3000, 0x1000, 0, 0, 0x2000, 0x3000}));
}

}  // namespace
}  // namespace parvelin::kernels
