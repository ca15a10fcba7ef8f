/*
 * Checks the log-probability helpers: the log-sum-exp normalizer over a prefix of the logits, the
 * per-token entry with its top alternatives, and the ranking of logit ids. Each test feeds literal
 * logits and compares the result with hand-worked values or exact refusal messages, so message
 * texts and tie order are pinned down as well as the numbers.
 */
#include "serve/worker/logprobs.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace parvelin::serve {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Stands in for the detokenizer so each alternative gets predictable text, such as "t2" for id 2.
std::string fake_text(int64_t id) { return "t" + std::to_string(id); }

// The 50.0 lies past the limit of 3 and must not reach the sum; had it counted, the result would
// be near 50.
TEST(LogSoftmaxNormalizer, MatchesReferenceOverTheLimit) {
  // ln(e^1 + e^2 + e^3) from an independent float64 computation.
  auto all = log_softmax_normalizer(std::vector<float>{1.0f, 2.0f, 3.0f, 50.0f}, 3);
  ASSERT_TRUE(all.has_value());
  EXPECT_NEAR(*all, 3.4076059644443806, 1e-12);
}

TEST(LogSoftmaxNormalizer, RefusesUnusableLogits) {
  struct Case {
    std::vector<float> logits;
    uint64_t limit;
    std::string message;
  };
  // A single NaN beside a finite value passes the finiteness check and is caught only as a NaN
  // normalizer, so these cases also fix the order of the two checks. An empty vector and a limit
  // of zero both count as empty logits.
  const Case cases[] = {
      {{}, 10, "empty logits"},
      {{1.0f, 2.0f}, 0, "empty logits"},
      {{-kInf, -kInf}, 10, "non-finite logits"},
      {{kNaN, kNaN}, 10, "non-finite logits"},
      {{1.0f, kInf}, 10, "non-finite logits"},
      {{1.0f, kNaN}, 10, "invalid logit normalizer"},
  };
  for (const auto& c : cases) {
    auto result = log_softmax_normalizer(c.logits, c.limit);
    ASSERT_FALSE(result.has_value()) << c.message;
    EXPECT_EQ(result.error().message(), c.message);
  }
}

TEST(ComputeTokenLogprobs, EntryHoldsTokenAndTopAlternatives) {
  const std::vector<float> logits = {0.5f, -1.25f, 4.0f, 4.0f, 2.0f, 99.0f};
  const double normalizer = 4.775086635220968;  // over the first five (vocabulary 5)
  // Vocabulary 5 cuts off the 99.0 logit. Token 4 has logit 2.0, so its logprob is 2.0 minus the
  // normalizer. Ids 2 and 3 tie at 4.0 and keep ascending order, and id 4 follows at 2.0.
  auto entry = compute_token_logprobs(fake_text, logits, 5, 4, 3, "raw\xff");
  ASSERT_TRUE(entry.has_value()) << entry.error().message();
  // The chosen token carries the raw text passed in, unchanged in both fields, while the
  // alternatives get their text from fake_text.
  EXPECT_EQ(entry->token, "raw\xff");
  EXPECT_EQ(entry->bytes, "raw\xff");
  EXPECT_NEAR(entry->logprob, 2.0 - normalizer, 1e-9);
  ASSERT_EQ(entry->top_logprobs.size(), 3u);
  const std::pair<std::string, double> expected[] = {
      {"t2", 4.0 - normalizer}, {"t3", 4.0 - normalizer}, {"t4", 2.0 - normalizer}};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(entry->top_logprobs[i].token, expected[i].first);
    EXPECT_EQ(entry->top_logprobs[i].bytes, expected[i].first);
    EXPECT_NEAR(entry->top_logprobs[i].logprob, expected[i].second, 1e-9);
  }
}

TEST(ComputeTokenLogprobs, ZeroTopCountGivesNoAlternatives) {
  auto entry = compute_token_logprobs(fake_text, std::vector<float>{1.0f, 2.0f}, 2, 0, 0, "a");
  ASSERT_TRUE(entry.has_value());
  EXPECT_TRUE(entry->top_logprobs.empty());
}

TEST(ComputeTokenLogprobs, TokenOutsideTheLimitIsAnError) {
  struct Case {
    std::size_t logits;
    uint64_t vocab;
    TokenId token;
    std::string message;
  };
  // The bound is the smaller of the logits length and the vocabulary: four logits with vocabulary
  // 3 report length 3.
  const Case cases[] = {
      {4, 3, 3, "generated token 3 is outside logits length 3"},
      {2, 8, 2, "generated token 2 is outside logits length 2"},
      {0, 8, 0, "generated token 0 is outside logits length 0"},
  };
  for (const auto& c : cases) {
    auto entry = compute_token_logprobs(fake_text, std::vector<float>(c.logits, 0.0f), c.vocab,
                                        c.token, 2, "x");
    ASSERT_FALSE(entry.has_value()) << c.message;
    EXPECT_EQ(entry.error().message(), c.message);
  }
}

TEST(TopLogitIds, LargestFirstUnderTotalOrderTiesToLowerId) {
  struct Case {
    const char* name;
    std::vector<float> logits;
    std::size_t limit;
    std::size_t count;
    std::vector<TokenId> expected;
  };
  // Under a total order, negative zero ranks below positive zero and minus infinity below every
  // finite value. A count beyond the limit is cut to the limit.
  const Case cases[] = {
      {"ties keep ascending ids", {1.0f, 3.0f, 3.0f, 3.0f, 2.0f}, 5, 2, {1, 2}},
      {"a later larger value displaces the smallest", {1.0f, 2.0f, 0.0f, 5.0f}, 4, 2, {3, 1}},
      {"count above the limit gives the limit", {1.0f, 2.0f, 3.0f}, 2, 5, {1, 0}},
      {"positive zero ranks above negative zero", {-0.0f, 0.0f}, 2, 1, {1}},
      {"minus infinity still ranks", {-kInf, -kInf, -5.0f}, 3, 3, {2, 0, 1}},
      {"zero count", {1.0f, 2.0f}, 2, 0, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(top_logit_ids(c.logits, c.limit, c.count), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace parvelin::serve
