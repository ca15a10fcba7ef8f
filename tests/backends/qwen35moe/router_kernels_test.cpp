// Router softmax and top-8 choice against a double reference.
#include <algorithm>
#include <numeric>

#include "backends/qwen35moe/gpu/q35_kernels.h"
#include "q35_fixture.h"

namespace parvelin::qwen35moe::testing {
namespace {

// Double-precision softmax over exactly 256 logits; subtracting the largest logit first keeps exp
// from overflowing, so the largest term is exp(0) = 1.
std::vector<double> softmax(const float* x) {
  const double largest = *std::max_element(x, x + 256);
  std::vector<double> p(256);
  double sum = 0;
  for (int i = 0; i < 256; ++i) sum += p[i] = std::exp(x[i] - largest);
  for (double& v : p) v /= sum;
  return p;
}

// The 8 largest ids (lower id first among equals) as a sorted set.
std::vector<int32_t> top8(const float* x) {
  // A stable sort by descending value keeps the lower id first among equal values; the final
  // ascending sort makes the result a set, independent of slot order.
  std::vector<int32_t> order(256);
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return x[a] > x[b]; });
  order.resize(8);
  std::sort(order.begin(), order.end());
  return order;
}

// Logits with a tie at the edge of the top 8 (ids 40 and 41 share the 8th largest value).
std::vector<float> tied_logits(uint32_t seed) {
  // Seven ids get 6 to 12, leaving ids 40 and 41 at 5.5 to compete for the 8th slot; the lower-id
  // rule means top8 expects 40.
  auto x = random_values(256, seed, -4, 4);
  const int top[] = {3, 77, 128, 200, 255, 0, 9};
  for (int j = 0; j < 7; ++j) x[top[j]] = 6.0f + j;
  x[40] = 5.5f;
  x[41] = 5.5f;
  return x;
}

void expect_choice(const float* logits, const std::vector<int32_t>& ids,
                   const std::vector<float>& weights) {
  std::vector<int32_t> sorted_ids = ids;
  std::sort(sorted_ids.begin(), sorted_ids.end());
  EXPECT_EQ(sorted_ids, top8(logits));
  const auto p = softmax(logits);
  double chosen = 0;
  for (int32_t id : ids) chosen += p[id];
  for (int k = 0; k < 8; ++k) EXPECT_NEAR(weights[k], p[ids[k]] / chosen, 1e-6) << "slot " << k;
}

TEST_F(Q35KernelTest, DecodeTopKPicksTheEightLargestLogitsWithRenormalisedWeights) {
  const auto logits = tied_logits(1);
  std::vector<ExpertAddress> table(256);
  // Each expert gets a distinct fake address, 0x100000 + 4096 * id, so the test can see that slot
  // k's address is table[ids[k]].
  for (int e = 0; e < 256; ++e) table[e] = reinterpret_cast<ExpertAddress>(0x100000 + 4096 * e);
  DeviceBuffer<float> d_logits(logits), d_weights(8);
  DeviceBuffer<int32_t> d_ids(8);
  DeviceBuffer<ExpertAddress> d_table(table), d_addresses(8);
  // One block of 32 threads decodes one token's 256 logits.
  ASSERT_EQ(launch_q35_kernel_router_topk_decode(1, 32, nullptr, d_logits.get(), d_ids.get(),
                                                 d_weights.get(), d_table.get(), d_addresses.get()),
            hipSuccess);
  const auto ids = d_ids.read();
  expect_choice(logits.data(), ids, d_weights.read());
  const auto addresses = d_addresses.read();
  for (int k = 0; k < 8; ++k) EXPECT_EQ(addresses[k], table[ids[k]]) << "slot " << k;
}

// Null table and address pointers must be accepted; only ids and weights are checked.
TEST_F(Q35KernelTest, DecodeTopKWithoutATableWritesOnlyIdsAndWeights) {
  const auto logits = random_values(256, 2, -10, 10);
  DeviceBuffer<float> d_logits(logits), d_weights(8);
  DeviceBuffer<int32_t> d_ids(8);
  ASSERT_EQ(launch_q35_kernel_router_topk_decode(1, 32, nullptr, d_logits.get(), d_ids.get(),
                                                 d_weights.get(), nullptr, nullptr),
            hipSuccess);
  expect_choice(logits.data(), d_ids.read(), d_weights.read());
}

TEST_F(Q35KernelTest, TopKKeepsDistinctValidIdsWhenMostLogitsAreMinusInfinityOrNan) {
  // Only ids 17, 200 and 33 are finite. The other five slots must still hold distinct ids in
  // range, with weight 0, whether their logit is -inf or NaN.
  std::vector<float> logits(256, -INFINITY);
  logits[17] = 1.0f;
  logits[200] = 2.0f;
  logits[33] = 0.5f;
  for (int i = 100; i < 110; ++i) logits[i] = NAN;
  DeviceBuffer<float> d_logits(logits), d_weights(8);
  DeviceBuffer<int32_t> d_ids(8);
  ASSERT_EQ(launch_q35_kernel_router_topk_decode(1, 32, nullptr, d_logits.get(), d_ids.get(),
                                                 d_weights.get(), nullptr, nullptr),
            hipSuccess);
  const auto ids = d_ids.read();
  const auto weights = d_weights.read();
  std::vector<int32_t> sorted_ids = ids;
  std::sort(sorted_ids.begin(), sorted_ids.end());
  EXPECT_EQ(std::adjacent_find(sorted_ids.begin(), sorted_ids.end()), sorted_ids.end())
      << "an expert chosen twice";
  EXPECT_GE(sorted_ids.front(), 0);
  EXPECT_LT(sorted_ids.back(), 256);
  // Renormalised over the three finite logits only: for instance, id 200's weight is e^2 / (e^1 +
  // e^2 + e^0.5).
  const double sum = std::exp(1.0) + std::exp(2.0) + std::exp(0.5);
  for (int k = 0; k < 8; ++k) {
    const double expected = ids[k] == 17    ? std::exp(1.0) / sum
                            : ids[k] == 200 ? std::exp(2.0) / sum
                            : ids[k] == 33  ? std::exp(0.5) / sum
                                            : 0.0;
    EXPECT_NEAR(weights[k], expected, 1e-6) << "expert " << ids[k];
  }
  // The largest logit must take slot 0, so slots are filled in descending order here.
  EXPECT_EQ(ids[0], 200);
}

// affinities runs on one row and softmax_batch on three rows of 256, both overwriting their input,
// and each row must match the host softmax of its own slice.
TEST_F(Q35KernelTest, AffinitiesAndBatchedSoftmaxAreTheSoftmaxInPlace) {
  const int n = 3;
  const auto x = random_values(256 * n, 3, -20, 20);
  DeviceBuffer<float> d_one(std::vector<float>(x.begin(), x.begin() + 256)), d_batch(x);
  ASSERT_EQ(launch_q35_kernel_router_affinities(1, 256, nullptr, d_one.get()), hipSuccess);
  ASSERT_EQ(launch_q35_kernel_router_softmax_batch(n, 256, nullptr, d_batch.get(), n), hipSuccess);
  expect_near_all(d_one.read(), softmax(x.data()), 1e-6);
  std::vector<double> expected;
  for (int t = 0; t < n; ++t) {
    const auto p = softmax(x.data() + 256 * t);
    expected.insert(expected.end(), p.begin(), p.end());
  }
  expect_near_all(d_batch.read(), expected, 1e-6);
}

TEST_F(Q35KernelTest, BatchedTopKRenormalisesEachTokensEightProbabilities) {
  // At four tokens per block, five tokens need (5 + 3) / 4 = 2 blocks, and the second has only one
  // token.
  const int n = 5;  // two blocks, the second partly empty
  std::vector<float> probabilities;
  std::vector<float> logits;
  for (int t = 0; t < n; ++t) {
    // Token 0 reuses the tied logits so the batched path also meets the tie on the 8th slot.
    const auto x = t == 0 ? tied_logits(10) : random_values(256, 10 + t, -6, 6);
    logits.insert(logits.end(), x.begin(), x.end());
    // The batched kernel takes float probabilities rather than logits; expect_choice still
    // compares them against the softmax of the original logits.
    for (double p : softmax(x.data())) probabilities.push_back(static_cast<float>(p));
  }
  DeviceBuffer<float> d_p(probabilities), d_weights(8 * n);
  DeviceBuffer<int32_t> d_ids(8 * n);
  ASSERT_EQ(launch_q35_kernel_router_topk_batch((n + 3) / 4, dim3(32, 4), nullptr, d_ids.get(),
                                                d_weights.get(), d_p.get(), n),
            hipSuccess);
  const auto ids = d_ids.read();
  const auto weights = d_weights.read();
  for (int t = 0; t < n; ++t) {
    SCOPED_TRACE(t);
    expect_choice(logits.data() + 256 * t, {ids.begin() + 8 * t, ids.begin() + 8 * t + 8},
                  {weights.begin() + 8 * t, weights.begin() + 8 * t + 8});
  }
}

}  // namespace
}  // namespace parvelin::qwen35moe::testing
