// Sparse-attention indexer: validation messages, kernel choice and geometry, scores against a
// double-precision reference, top-k selections against a full sort, and the Hadamard/FP4
// transform against its definition.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <numeric>

#include "catalog_test_support.h"
#include "gpu/float16_bits.h"
#include "kernels/indexer_layout.h"
#include "validation_cases.h"

namespace parvelin::kernels {
namespace {

using namespace testing;

constexpr int kDim = kIndexerHeadDim;
constexpr int32_t kMaxInt = std::numeric_limits<int32_t>::max();

CatalogStatus pow2_call(KernelCatalogHandle h, int32_t count, int32_t k, int32_t width,
                        int32_t* selected = nullptr, const float* scores = nullptr) {
  return kernel_catalog_indexer_topk_pow2(h, nullptr, selected, scores, count, k, width);
}

CatalogStatus batch_topk_call(KernelCatalogHandle h, int32_t tokens, int32_t start, int32_t stride,
                              int32_t k, int32_t width, int32_t* selected = nullptr,
                              const float* scores = nullptr) {
  return kernel_catalog_indexer_topk_batch(h, nullptr, selected, scores, tokens, start, stride, k,
                                           width);
}

CatalogStatus dsa_topk_call(KernelCatalogHandle h, int32_t tokens, int32_t start, int32_t stride,
                            int32_t k, int32_t width, int32_t* selected = nullptr,
                            const float* scores = nullptr) {
  return kernel_catalog_indexer_topk_dsa_batch(h, nullptr, selected, scores, tokens, start, stride,
                                               k, width);
}

CatalogStatus dsa_scores_batch_call(KernelCatalogHandle h, int32_t tokens, int32_t start,
                                    int32_t stride, int32_t heads, int32_t key_dim) {
  return kernel_catalog_indexer_scores_dsa_batch(h, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                 tokens, start, stride, heads, key_dim);
}

const MessageCase kIndexerCases[] = {
    {"scores_one rows 0",
     [](auto h) {
       return kernel_catalog_indexer_scores_one(h, nullptr, nullptr, nullptr, nullptr, nullptr, 0);
     },
     "indexer row count must be positive"},
    {"scores_batch rows 0 before tokens",
     [](auto h) {
       return kernel_catalog_indexer_scores_batch(h, nullptr, nullptr, nullptr, nullptr, nullptr, 0,
                                                  0, 0, 0);
     },
     "indexer row count must be positive"},
    {"scores_batch tokens 0",
     [](auto h) {
       return kernel_catalog_indexer_scores_batch(h, nullptr, nullptr, nullptr, nullptr, nullptr, 8,
                                                  0, 0, 8);
     },
     "token count must be positive"},
    {"scores_batch stride 1023 for 1024 rows",
     [](auto h) {
       return kernel_catalog_indexer_scores_batch(h, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                  1024, 2, 4094, 1023);
     },
     "invalid indexer position or score stride"},
    {"scores_batch start -1",
     [](auto h) {
       return kernel_catalog_indexer_scores_batch(h, nullptr, nullptr, nullptr, nullptr, nullptr, 8,
                                                  2, -1, 8);
     },
     "invalid indexer position or score stride"},
    {"scores_batch stride equal to rows",
     [](auto h) {
       return kernel_catalog_indexer_scores_batch(h, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                  1024, 2, 4094, 1024);
     },
     nullptr},
    {"scores_dsa positions 0",
     [](auto h) {
       return kernel_catalog_indexer_scores_dsa(h, nullptr, nullptr, nullptr, nullptr, nullptr, 0,
                                                0, 64);
     },
     "indexer position count must be positive"},
    {"scores_dsa heads 0",
     [](auto h) {
       return kernel_catalog_indexer_scores_dsa(h, nullptr, nullptr, nullptr, nullptr, nullptr, 9,
                                                0, 128);
     },
     "indexer head count must be positive"},
    {"scores_dsa key dim 64",
     [](auto h) {
       return kernel_catalog_indexer_scores_dsa(h, nullptr, nullptr, nullptr, nullptr, nullptr, 9,
                                                32, 64);
     },
     "DSA indexer key dimension must be 128"},
    {"dsa scores tokens 0", [](auto h) { return dsa_scores_batch_call(h, 0, 0, 0, 0, 128); },
     "token count must be positive"},
    {"dsa scores heads 0", [](auto h) { return dsa_scores_batch_call(h, 4, 0, 4, 0, 128); },
     "indexer head count must be positive"},
    {"dsa scores overflow",
     [](auto h) { return dsa_scores_batch_call(h, 100, kMaxInt - 99, kMaxInt, 32, 64); },
     "DSA batch position overflow"},
    {"dsa scores end at int32 max is no overflow",
     [](auto h) { return dsa_scores_batch_call(h, 100, kMaxInt - 100, kMaxInt - 1, 32, 128); },
     "invalid DSA batch positions, stride, or key dimension"},
    {"dsa scores stride below end",
     [](auto h) { return dsa_scores_batch_call(h, 4, 6, 9, 32, 128); },
     "invalid DSA batch positions, stride, or key dimension"},
    {"dsa scores key dim 64", [](auto h) { return dsa_scores_batch_call(h, 4, 6, 10, 32, 64); },
     "invalid DSA batch positions, stride, or key dimension"},
    {"dsa scores start -1", [](auto h) { return dsa_scores_batch_call(h, 4, -1, 10, 32, 128); },
     "invalid DSA batch positions, stride, or key dimension"},
    {"topk_simple count 0",
     [](auto h) { return kernel_catalog_indexer_topk_simple(h, nullptr, nullptr, nullptr, 0, 0); },
     "indexer score count must be positive"},
    {"topk_simple k equal to count",
     [](auto h) {
       return kernel_catalog_indexer_topk_simple(h, nullptr, nullptr, nullptr, 5000, 5000);
     },
     nullptr},
    {"topk_simple k one over count",
     [](auto h) {
       return kernel_catalog_indexer_topk_simple(h, nullptr, nullptr, nullptr, 5000, 5001);
     },
     "indexer top-k must be positive and no larger than the score count"},
    {"topk_simple k 0",
     [](auto h) {
       return kernel_catalog_indexer_topk_simple(h, nullptr, nullptr, nullptr, 5000, 0);
     },
     "indexer top-k must be positive and no larger than the score count"},
    {"pow2 1500 in 1024", [](auto h) { return pow2_call(h, 1500, 64, 1024); },
     "invalid power-of-two indexer sort dimensions"},
    {"pow2 1500 in 2048", [](auto h) { return pow2_call(h, 1500, 64, 2048); }, nullptr},
    {"pow2 width 3000", [](auto h) { return pow2_call(h, 1500, 64, 3000); },
     "invalid power-of-two indexer sort dimensions"},
    {"pow2 k over count", [](auto h) { return pow2_call(h, 10, 11, 1024); },
     "invalid power-of-two indexer sort dimensions"},
    {"pow2 k 0", [](auto h) { return pow2_call(h, 10, 0, 1024); },
     "invalid power-of-two indexer sort dimensions"},
    {"batch tokens 0", [](auto h) { return batch_topk_call(h, 0, 0, 1, 1, 1024); },
     "token count must be positive"},
    {"batch three positions", [](auto h) { return batch_topk_call(h, 3, 0, 1, 1, 1024); },
     "invalid batched indexer sort dimensions"},
    {"batch four positions", [](auto h) { return batch_topk_call(h, 4, 0, 1, 1, 1024); }, nullptr},
    {"batch 1049 rows in 1024", [](auto h) { return batch_topk_call(h, 100, 4096, 2048, 8, 1024); },
     "invalid batched indexer sort dimensions"},
    {"batch 1049 rows in 2048", [](auto h) { return batch_topk_call(h, 100, 4096, 2048, 8, 2048); },
     nullptr},
    {"batch stride below rows", [](auto h) { return batch_topk_call(h, 100, 4096, 1048, 8, 2048); },
     "invalid batched indexer sort dimensions"},
    {"batch k over width", [](auto h) { return batch_topk_call(h, 4, 0, 1, 1025, 1024); },
     "invalid batched indexer sort dimensions"},
    {"batch start -4", [](auto h) { return batch_topk_call(h, 12, -4, 4, 1, 1024); },
     "invalid batched indexer sort dimensions"},
    {"dsa topk tokens 0", [](auto h) { return dsa_topk_call(h, 0, 0, 0, 1, 1024); },
     "token count must be positive"},
    {"dsa topk overflow", [](auto h) { return dsa_topk_call(h, 100, kMaxInt - 99, 0, 0, 7); },
     "DSA top-k position overflow"},
    {"dsa topk chunked end 4096", [](auto h) { return dsa_topk_call(h, 96, 4000, 4096, 512, 0); },
     "invalid batched DSA top-k dimensions"},
    {"dsa topk chunked end 4097", [](auto h) { return dsa_topk_call(h, 97, 4000, 4097, 512, 0); },
     nullptr},
    {"dsa topk k 2049", [](auto h) { return dsa_topk_call(h, 96, 4000, 4096, 2049, 4096); },
     "invalid batched DSA top-k dimensions"},
    {"dsa topk end over width", [](auto h) { return dsa_topk_call(h, 30, 1000, 1030, 64, 1024); },
     "invalid batched DSA top-k dimensions"},
    {"dsa topk stride below end", [](auto h) { return dsa_topk_call(h, 30, 900, 929, 64, 1024); },
     "invalid batched DSA top-k dimensions"},
    {"dsa topk width 3000", [](auto h) { return dsa_topk_call(h, 30, 900, 930, 64, 3000); },
     "invalid batched DSA top-k dimensions"},
    {"dsa topk start -1", [](auto h) { return dsa_topk_call(h, 30, -1, 930, 64, 1024); },
     "invalid batched DSA top-k dimensions"},
    {"hadamard rows 0",
     [](auto h) { return kernel_catalog_indexer_hadamard_fp4(h, nullptr, nullptr, 0); },
     "indexer row count must be positive"},
};

TEST(IndexerValidation, FirstFailingCheckDecidesTheMessage) {
  expect_validation_messages(kIndexerCases);
}

TEST(IndexerGeometry, KernelFollowsSortWidthAndGridFollowsRowsAndTokens) {
  const KernelCatalogHandle h = catalog_handle();
  const struct {
    std::function<CatalogStatus()> call;
    Geometry expected;
  } cases[] = {
      {[&] {
         return kernel_catalog_indexer_scores_one(h, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                  300);
       },
       {"kernel_indexer_scores_one", 300, 1, 1, 128, 1, 1}},
      {[&] {
         return kernel_catalog_indexer_scores_batch(h, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                    40, 7, 150, 64);
       },
       {"kernel_indexer_scores_batch", 40, 7, 1, 128, 1, 1}},
      {[&] {
         return kernel_catalog_indexer_scores_dsa(h, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                  900, 32, 128);
       },
       {"kernel_indexer_scores_dsa", 900, 1, 1, 128, 1, 1}},
      {[&] { return dsa_scores_batch_call(h, 5, 20, 25, 32, 128); },
       {"kernel_indexer_scores_dsa_batch", 25, 5, 1, 128, 1, 1}},
      {[&] { return kernel_catalog_indexer_topk_simple(h, nullptr, nullptr, nullptr, 9000, 512); },
       {"kernel_indexer_topk_simple", 1, 1, 1, 1024, 1, 1}},
      {[&] { return pow2_call(h, 1000, 64, 1024); },
       {"kernel_indexer_topk_pow2_1024", 1, 1, 1, 1024, 1, 1}},
      {[&] { return pow2_call(h, 1500, 64, 2048); },
       {"kernel_indexer_topk_pow2_2048", 1, 1, 1, 1024, 1, 1}},
      {[&] { return pow2_call(h, 1500, 64, 4096); },
       {"kernel_indexer_topk_pow2_4096", 1, 1, 1, 1024, 1, 1}},
      {[&] { return batch_topk_call(h, 6, 0, 2, 2, 1024); },
       {"kernel_indexer_topk_batch_1024", 6, 1, 1, 1024, 1, 1}},
      {[&] { return batch_topk_call(h, 100, 4096, 2048, 8, 2048); },
       {"kernel_indexer_topk_batch_2048", 100, 1, 1, 1024, 1, 1}},
      {[&] { return batch_topk_call(h, 100, 8200, 4096, 512, 4096); },
       {"kernel_indexer_topk_batch_4096", 100, 1, 1, 1024, 1, 1}},
      {[&] { return dsa_topk_call(h, 30, 900, 930, 64, 1024); },
       {"kernel_indexer_topk_dsa_batch_1024", 30, 1, 1, 1024, 1, 1}},
      {[&] { return dsa_topk_call(h, 30, 1900, 1930, 64, 2048); },
       {"kernel_indexer_topk_dsa_batch_2048", 30, 1, 1, 1024, 1, 1}},
      {[&] { return dsa_topk_call(h, 30, 4000, 4030, 2048, 4096); },
       {"kernel_indexer_topk_dsa_batch_4096", 30, 1, 1, 1024, 1, 1}},
      {[&] { return dsa_topk_call(h, 97, 4000, 4097, 512, 0); },
       {"kernel_indexer_topk_dsa_batch_chunked", 97, 1, 1, 1024, 1, 1}},
      {[&] { return kernel_catalog_indexer_hadamard_fp4(h, nullptr, nullptr, 64); },
       {"kernel_indexer_hadamard_fp4", 64, 1, 1, 128, 1, 1}},
  };
  for (const auto& c : cases) {
    RecordOnly record;
    ASSERT_EQ(c.call(), 0) << c.expected << ": " << last_error_text();
    const auto launches = record.take();
    ASSERT_EQ(launches.size(), 1u);
    EXPECT_EQ(geometry_of(launches[0]), c.expected);
  }
}

// sum over heads of w[h] * relu(q[h] . key).
double reference_score(const float* q, const float* w, int heads, const std::vector<double>& key) {
  double total = 0;
  for (int h = 0; h < heads; ++h) {
    double dot = 0;
    for (int d = 0; d < kDim; ++d) dot += double(q[size_t(h) * kDim + d]) * key[d];
    total += w[h] * std::max(dot, 0.0);
  }
  return total;
}

std::vector<double> key_row(const std::vector<float>& keys, int row) {
  return {keys.begin() + size_t(row) * kDim, keys.begin() + size_t(row + 1) * kDim};
}

std::vector<uint16_t> to_half_bits(const std::vector<float>& values) {
  std::vector<uint16_t> bits(values.size());
  for (size_t i = 0; i < values.size(); ++i) bits[i] = float16::float_to_half_bits(values[i]);
  return bits;
}

std::vector<float> from_half_bits(const std::vector<uint16_t>& bits) {
  std::vector<float> values(bits.size());
  for (size_t i = 0; i < bits.size(); ++i) values[i] = float16::half_bits_to_float(bits[i]);
  return values;
}

// Scores of the candidates of each token: (token, candidate) pairs with their reference.
struct ScoreCheck {
  std::vector<float> got;
  std::vector<double> want;
};

void add_score(ScoreCheck& check, float got, double want) {
  check.got.push_back(got);
  check.want.push_back(want);
}

TEST(IndexerScores, DeepSeekScoresOfCompressedRowsMatchWeightedReluDots) {
  const int heads = kDeepSeekIndexerHeads, rows = 9, tokens = 5, start = 30, stride = 11;
  const auto query = random_floats(size_t(tokens) * heads * kDim, 71);
  const auto weights = random_floats(size_t(tokens) * heads, 72, -1.0f, 1.0f);
  const auto keys = random_floats(size_t(rows) * kDim, 73);
  DeviceBuffer<float> dq(query), dw(weights), dk(keys), one(rows), batch(size_t(tokens) * stride);
  const KernelCatalogHandle h = catalog_handle();
  ASSERT_EQ(
      kernel_catalog_indexer_scores_one(h, nullptr, one.get(), dq.get(), dw.get(), dk.get(), rows),
      0);
  ASSERT_EQ(kernel_catalog_indexer_scores_batch(h, nullptr, batch.get(), dq.get(), dw.get(),
                                                dk.get(), rows, tokens, start, stride),
            0);
  ScoreCheck check;
  const auto got_one = one.read(), got_batch = batch.read();
  for (int r = 0; r < rows; ++r) {
    add_score(check, got_one[r],
              reference_score(query.data(), weights.data(), heads, key_row(keys, r)));
  }
  for (int t = 0; t < tokens; ++t) {
    const int candidates = (start + t + 1) / 4;  // 7, 8, 8, 8, 8
    for (int r = 0; r < candidates; ++r) {
      add_score(check, got_batch[size_t(t) * stride + r],
                reference_score(&query[size_t(t) * heads * kDim], &weights[size_t(t) * heads],
                                heads, key_row(keys, r)));
    }
  }
  EXPECT_EQ(check.got.size(), size_t(rows + 7 + 4 * 8));
  EXPECT_LT(normalised_error(check.got, check.want), 1e-5);
}

TEST(IndexerScores, DsaScoresReadHalfPrecisionKeysOfEveryEarlierPosition) {
  for (const int heads : {1, 3, 130}) {
    SCOPED_TRACE(heads);
    const int tokens = 3, start = 4, stride = 8, positions = start + tokens;
    const auto query = random_floats(size_t(tokens) * heads * kDim, 74);
    const auto weights = random_floats(size_t(tokens) * heads, 75, 0.0f, 1.0f);
    const auto key_bits = to_half_bits(random_floats(size_t(positions) * kDim, 76));
    const auto keys = from_half_bits(key_bits);
    DeviceBuffer<float> dq(query), dw(weights), one(positions), batch(size_t(tokens) * stride);
    DeviceBuffer<uint16_t> dk(key_bits);
    const KernelCatalogHandle h = catalog_handle();
    ASSERT_EQ(kernel_catalog_indexer_scores_dsa(h, nullptr, one.get(), dq.get(), dw.get(), dk.get(),
                                                positions, heads, kDim),
              0);
    ASSERT_EQ(kernel_catalog_indexer_scores_dsa_batch(h, nullptr, batch.get(), dq.get(), dw.get(),
                                                      dk.get(), tokens, start, stride, heads, kDim),
              0);
    ScoreCheck check;
    const auto got_one = one.read(), got_batch = batch.read();
    for (int p = 0; p < positions; ++p) {
      add_score(check, got_one[p],
                reference_score(query.data(), weights.data(), heads, key_row(keys, p)));
    }
    for (int t = 0; t < tokens; ++t) {
      for (int p = 0; p <= start + t; ++p) {
        add_score(check, got_batch[size_t(t) * stride + p],
                  reference_score(&query[size_t(t) * heads * kDim], &weights[size_t(t) * heads],
                                  heads, key_row(keys, p)));
      }
    }
    EXPECT_LT(normalised_error(check.got, check.want), 1e-5);
  }
}

// Distinct scores in random order, so that the k best are one set.
std::vector<float> distinct_scores(size_t count, uint32_t seed) {
  std::vector<float> scores(count);
  for (size_t i = 0; i < count; ++i) scores[i] = float(i) * 0.25f - 300.0f;
  std::shuffle(scores.begin(), scores.end(), std::mt19937(seed));
  return scores;
}

// The k best candidates of scores[0 .. count), padded with the empty slot, as a sorted list.
std::vector<int32_t> reference_topk(const float* scores, int count, int k) {
  std::vector<int32_t> order(count);
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](int32_t a, int32_t b) { return scores[a] > scores[b]; });
  order.resize(std::min(count, k));
  order.resize(k, kIndexerEmptySlot);
  std::sort(order.begin(), order.end());
  return order;
}

std::vector<int32_t> sorted_list(const std::vector<int32_t>& selected, size_t at, size_t k) {
  std::vector<int32_t> list(selected.begin() + at, selected.begin() + at + k);
  std::sort(list.begin(), list.end());
  return list;
}

TEST(IndexerTopk, SingleTokenKernelsSelectTheHighestScores) {
  const struct {
    int count, k, width;  // width 0: the simple kernel
  } cases[] = {
      {1000, 64, 1024},  {1024, 1024, 1024}, {1500, 700, 2048},
      {4096, 512, 4096}, {5000, 777, 0},     {7, 7, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.count << " " << c.k << " " << c.width);
    const auto scores = distinct_scores(c.count, 80 + c.count);
    DeviceBuffer<float> ds(scores);
    DeviceBuffer<int32_t> selected(std::vector<int32_t>(c.k, -7));
    const KernelCatalogHandle h = catalog_handle();
    const CatalogStatus status =
        c.width == 0
            ? kernel_catalog_indexer_topk_simple(h, nullptr, selected.get(), ds.get(), c.count, c.k)
            : pow2_call(h, c.count, c.k, c.width, selected.get(), ds.get());
    ASSERT_EQ(status, 0) << last_error_text();
    EXPECT_EQ(sorted_list(selected.read(), 0, c.k), reference_topk(scores.data(), c.count, c.k));
  }
}

TEST(IndexerTopk, SimpleKernelFillsKFromTiedScoresAtTheThreshold) {
  const int count = 9000, k = 60;
  std::vector<float> scores(count);
  for (int i = 0; i < count; ++i) scores[i] = i % 90 == 0 ? 5.0f : -1.0f - float(i) * 1e-3f;
  scores[4321] = 6.0f;  // 1 above the tie, 100 tied at 5, k - 1 of them taken
  DeviceBuffer<float> ds(scores);
  DeviceBuffer<int32_t> selected(std::vector<int32_t>(k, -7));
  ASSERT_EQ(kernel_catalog_indexer_topk_simple(catalog_handle(), nullptr, selected.get(), ds.get(),
                                               count, k),
            0);
  auto got = selected.read();
  std::sort(got.begin(), got.end());
  EXPECT_EQ(std::adjacent_find(got.begin(), got.end()), got.end()) << "an index taken twice";
  for (int32_t i : got) {
    ASSERT_TRUE(i >= 0 && i < count) << i;
    EXPECT_TRUE(i == 4321 || scores[i] == 5.0f) << i;
  }
  EXPECT_TRUE(std::binary_search(got.begin(), got.end(), 4321));
}

TEST(IndexerTopk, BatchKernelsSelectAmongEachTokensOwnCandidatesAndMarkMissingSlots) {
  const struct {
    bool dsa;
    int tokens, start, k, width;
  } cases[] = {
      // DeepSeek-4: token t sees (start + t + 1) / 4 compressed rows; the first three see none.
      {false, 9, 0, 2, 1024},
      {false, 3, 4400, 100, 2048},
      {false, 2, 8300, 600, 4096},
      // GLM-5.2: token t sees positions 0 .. start + t.
      {true, 4, 0, 3, 1024},
      {true, 3, 1500, 200, 2048},
      {true, 2, 3000, 2048, 4096},
      {true, 3, 6000, 2048, 0},
      {true, 2, 4500, 17, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.dsa << " " << c.tokens << " " << c.start << " " << c.k << " " << c.width);
    const int end = c.start + c.tokens;
    const int stride = c.dsa ? end + 3 : end / 4 + 1;
    const auto scores = distinct_scores(size_t(c.tokens) * stride, 90 + c.start);
    DeviceBuffer<float> ds(scores);
    DeviceBuffer<int32_t> selected(std::vector<int32_t>(size_t(c.tokens) * c.k, -7));
    const KernelCatalogHandle h = catalog_handle();
    const CatalogStatus status =
        c.dsa
            ? dsa_topk_call(h, c.tokens, c.start, stride, c.k, c.width, selected.get(), ds.get())
            : batch_topk_call(h, c.tokens, c.start, stride, c.k, c.width, selected.get(), ds.get());
    ASSERT_EQ(status, 0) << last_error_text();
    const auto got = selected.read();
    for (int t = 0; t < c.tokens; ++t) {
      const int candidates = c.dsa ? c.start + t + 1 : (c.start + t + 1) / 4;
      EXPECT_EQ(sorted_list(got, size_t(t) * c.k, c.k),
                reference_topk(&scores[size_t(t) * stride], candidates, c.k))
          << "token " << t;
    }
  }
}

// The transform's definition in double precision: orthonormal Walsh-Hadamard, then each block
// of 32 rounded to E2M1 values under the smallest power-of-two scale at or above its largest
// magnitude / 6.
std::vector<double> reference_hadamard_fp4(const std::vector<float>& rows) {
  static const double kGrid[] = {0, 0.5, 1, 1.5, 2, 3, 4, 6};
  std::vector<double> out(rows.begin(), rows.end());
  for (size_t r = 0; r < rows.size() / kDim; ++r) {
    double* x = &out[r * kDim];
    for (int half = 1; half < kDim; half <<= 1) {
      for (int i = 0; i < kDim; ++i) {
        if ((i & half) != 0) continue;
        const double a = x[i], b = x[i + half];
        x[i] = a + b;
        x[i + half] = a - b;
      }
    }
    for (int i = 0; i < kDim; ++i) x[i] /= std::sqrt(double(kDim));
    for (int b = 0; b < kDim; b += 32) {
      double amax = 0;
      for (int i = b; i < b + 32; ++i) amax = std::max(amax, std::abs(x[i]));
      if (amax == 0) continue;
      const double scale = std::exp2(std::ceil(std::log2(amax / 6.0)));
      for (int i = b; i < b + 32; ++i) {
        const double m = std::abs(x[i]) / scale;
        int best = 0;
        for (int c = 1; c < 8; ++c) {
          const double d = std::abs(m - kGrid[c]), best_d = std::abs(m - kGrid[best]);
          if (d < best_d || (d == best_d && c % 2 == 0)) best = c;
        }
        x[i] = std::copysign(kGrid[best] * scale, x[i]);
      }
    }
  }
  return out;
}

TEST(IndexerHadamard, RowsBecomeTheirRoundedOrthonormalTransform) {
  auto rows = random_floats(size_t(6) * kDim, 95, -3.0f, 3.0f);
  std::fill(rows.begin() + 2 * kDim, rows.begin() + 3 * kDim, 0.0f);  // an all-zero row
  rows[4 * kDim] = 1000.0f;  // one outlier dominates its blocks
  DeviceBuffer<float> d(rows);
  ASSERT_EQ(kernel_catalog_indexer_hadamard_fp4(catalog_handle(), nullptr, d.get(), 6), 0);
  const auto got = d.read();
  EXPECT_LT(normalised_error(got, reference_hadamard_fp4(rows)), 1e-6);
  for (int i = 2 * kDim; i < 3 * kDim; ++i) ASSERT_EQ(got[i], 0.0f);
}

}  // namespace
}  // namespace parvelin::kernels
