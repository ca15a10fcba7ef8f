#include "ppl/scoring.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <sstream>

namespace parvelin::ppl {
namespace {

constexpr TokenId kBos = 9;

// A model whose logits the test chooses, recording every call it receives.
class ScriptedModel : public ScoringModel {
 public:
  uint64_t vocab = 2;
  bool decline_prefill = false;
  std::function<std::vector<float>(TokenId, int32_t)> logits = [this](TokenId, int32_t) {
    return std::vector<float>(vocab, 0.0f);
  };
  std::optional<size_t> prefill_length;
  std::vector<std::string> calls;
  std::vector<std::vector<TokenId>> prefixes;

  uint64_t vocab_size() const override { return vocab; }
  TokenId bos_id() const override { return kBos; }
  std::vector<TokenId> encode(std::string_view text) const override {
    return std::vector<TokenId>(text.begin(), text.end());
  }
  Expected<void> reset() override {
    calls.push_back("reset");
    return {};
  }
  Expected<std::optional<std::vector<float>>> prefill(const std::vector<TokenId>& tokens,
                                                      int32_t start) override {
    calls.push_back("prefill@" + std::to_string(start));
    prefixes.push_back(tokens);
    if (decline_prefill) return std::optional<std::vector<float>>();
    return std::optional<std::vector<float>>(std::vector<float>(prefill_length.value_or(vocab)));
  }
  Expected<std::vector<float>> forward(TokenId token, int32_t position) override {
    calls.push_back("forward " + std::to_string(token) + "@" + std::to_string(position));
    return logits(token, position);
  }
};

std::vector<TokenId> token_list(size_t n, TokenId value = 1) {
  std::vector<TokenId> tokens(n, value);
  tokens[0] = kBos;
  return tokens;
}

Expected<PplStats> score(ScriptedModel& model, const std::vector<TokenId>& tokens, uint64_t ctx,
                         std::optional<uint64_t> limit = std::nullopt) {
  std::ostringstream log;
  return score_corpus(model, tokens, ctx, limit, log);
}

TEST(PerplexityScoring, UniformLogitsGivePerplexityOfTheVocabulary) {
  ScriptedModel model;
  auto stats = score(model, token_list(64), 64);
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->scored_tokens, 31u);
  EXPECT_EQ(stats->total_tokens, 64u);
  EXPECT_EQ(stats->chunks_done, 1u);
  EXPECT_EQ(stats->chunks_total, 1u);
  EXPECT_NEAR(stats->ppl, 2.0, 1e-12);
  EXPECT_NEAR(stats->nll_sum, 31 * std::log(2.0), 1e-12);
  EXPECT_NEAR(stats->nll2_sum, 31 * std::log(2.0) * std::log(2.0), 1e-12);
  EXPECT_NEAR(stats->mean_nll_error, 0.0, 1e-7);
}

TEST(PerplexityScoring, MixedProbabilitiesGiveHandComputedMeanAndError) {
  // Even positions: p(1) = 1/2; odd positions: logits {0, ln 3} so p(1) = 3/4.
  ScriptedModel model;
  model.logits = [](TokenId, int32_t p) {
    return std::vector<float>{0.0f, p % 2 ? static_cast<float>(std::log(3.0)) : 0.0f};
  };
  auto stats = score(model, token_list(64), 64);
  ASSERT_TRUE(stats);
  double a = std::log(2.0), b = std::log(4.0 / 3.0);  // 16 even and 15 odd targets (p=32..62)
  double mean = (16 * a + 15 * b) / 31;
  double variance = (16 * a * a + 15 * b * b) / 31 - mean * mean;
  EXPECT_NEAR(stats->mean_nll, mean, 1e-7);
  EXPECT_NEAR(stats->ppl, std::exp(mean), 1e-6);
  EXPECT_NEAR(stats->mean_nll_error, std::sqrt(variance / 30), 1e-7);
  EXPECT_NEAR(stats->ppl_error, std::exp(mean) * std::sqrt(variance / 30), 1e-6);
}

TEST(PerplexityScoring, ChunksReplayBosPrefixThenDecodeTheSecondHalf) {
  ScriptedModel model;
  std::vector<TokenId> tokens(2 * 64 + 5);
  for (size_t i = 0; i < tokens.size(); ++i) tokens[i] = static_cast<TokenId>(i % 2);
  tokens[0] = kBos;
  auto stats = score(model, tokens, 64);
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->chunks_total, 2u);
  EXPECT_EQ(stats->scored_tokens, 62u);
  EXPECT_EQ(stats->total_tokens, 128u);
  ASSERT_EQ(model.prefixes.size(), 2u);
  for (size_t c = 0; c < 2; ++c) {
    const auto& prefix = model.prefixes[c];
    ASSERT_EQ(prefix.size(), 32u);
    EXPECT_EQ(prefix[0], kBos);
    for (size_t i = 1; i < 32; ++i) EXPECT_EQ(prefix[i], tokens[c * 64 + i]);
  }
  // reset, prefill, then forwards at 32..63 with the chunk's own tokens.
  ASSERT_EQ(model.calls.size(), 2u * 34);
  EXPECT_EQ(model.calls[0], "reset");
  EXPECT_EQ(model.calls[1], "prefill@0");
  EXPECT_EQ(model.calls[2], "forward 0@32");
  EXPECT_EQ(model.calls[33], "forward 1@63");
  EXPECT_EQ(model.calls[34], "reset");
}

TEST(PerplexityScoring, DeclinedPrefillReplaysTokenByTokenWithTheSameResult) {
  auto logits = [](TokenId t, int32_t p) {
    return std::vector<float>{static_cast<float>(p % 3), static_cast<float>(t) * 0.5f, -1.0f};
  };
  ScriptedModel batched, stepped;
  batched.vocab = stepped.vocab = 3;
  batched.logits = stepped.logits = logits;
  stepped.decline_prefill = true;
  auto tokens = token_list(130, 2);
  auto a = score(batched, tokens, 65);
  auto b = score(stepped, tokens, 65);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->scored_tokens, 64u);  // odd ctx: 33 steps, 32 scored per chunk
  EXPECT_EQ(a->nll_sum, b->nll_sum);
  EXPECT_EQ(a->nll2_sum, b->nll2_sum);
  EXPECT_EQ(stepped.calls[2], "reset");
  EXPECT_EQ(stepped.calls[3], "forward 9@0");
  EXPECT_EQ(stepped.calls[4], "forward 2@1");
  EXPECT_EQ(stepped.calls.size(), 2u * (1 + 1 + 1 + 32 + 33));
}

TEST(PerplexityScoring, ChunkCountFollowsTokensAndLimit) {
  struct Case {
    size_t tokens;
    std::optional<uint64_t> limit;
    uint64_t chunks;
  } cases[] = {{64 * 3, std::nullopt, 3}, {64 * 3 + 63, 10, 3}, {64 * 3, 1, 1}};
  for (const auto& c : cases) {
    ScriptedModel model;
    auto stats = score(model, token_list(c.tokens), 64, c.limit);
    ASSERT_TRUE(stats);
    EXPECT_EQ(stats->chunks_total, c.chunks);
    EXPECT_EQ(stats->scored_tokens, 31 * c.chunks);
  }
  ScriptedModel model;
  EXPECT_EQ(score(model, token_list(63), 64).error().message(),
            "need at least 64 tokens for perplexity, got 63");
  EXPECT_EQ(score(model, token_list(640), 64, 0).error().message(),
            "need at least 64 tokens for perplexity, got 640");
}

TEST(PerplexityScoring, BadLogitsFailWithTheirText) {
  const float nan = NAN, inf = INFINITY;
  struct Case {
    std::vector<float> logits;
    TokenId target;
    const char* message;
  } cases[] = {
      {{nan, nan}, 1, "non-finite logits"},
      {{-inf, -inf}, 1, "non-finite logits"},
      {{0, inf}, 1, "non-finite logits"},
      {{nan, 0}, 1, "invalid logit normalizer"},
      {{0, -inf}, 1, "non-finite NLL at chunk 0 pos 32"},
      {{0, 0}, 2, "target token 2 outside vocab at chunk 0 pos 32"},
      {{0, 0}, 0x80000000u, "target token -2147483648 outside vocab at chunk 0 pos 32"},
      {{0, 0, 0}, 1, "logits length 3 does not match vocab 2"},
  };
  for (const auto& c : cases) {
    ScriptedModel model;
    model.logits = [&](TokenId, int32_t) { return c.logits; };
    auto stats = score(model, token_list(64, c.target), 64);
    ASSERT_FALSE(stats) << c.message;
    EXPECT_EQ(stats.error().message(), c.message);
  }
  ScriptedModel model;
  model.prefill_length = 5;
  EXPECT_EQ(score(model, token_list(64), 64).error().message(),
            "prefill logits length 5 does not match vocab 2");
}

TEST(PerplexityScoring, NegativeInfinityBesideFiniteLogitsScoresNormally) {
  auto nll = target_log_prob({-INFINITY, 0.0f, 0.0f}, 1, 0, 0);
  ASSERT_TRUE(nll);
  EXPECT_NEAR(*nll, std::log(2.0), 1e-12);
  EXPECT_EQ(mean_nll_error(1.5, 2.25, 1), 0.0);
  EXPECT_EQ(mean_nll_error(2.0, 1.0, 2), 0.0);  // negative variance clamps to 0
}

TEST(PerplexityScoring, HugeMeanNllGivesInfinitePerplexityAndStillSucceeds) {
  ScriptedModel model;
  model.logits = [](TokenId, int32_t) { return std::vector<float>{3e38f, -3e38f}; };
  std::ostringstream log;
  auto stats = score_corpus(model, token_list(64), 64, std::nullopt, log);
  ASSERT_TRUE(stats);
  EXPECT_TRUE(std::isinf(stats->ppl));
  EXPECT_NE(log.str().find("[chunk 1/1] ppl=inf +/- "), std::string::npos) << log.str();
}

TEST(PerplexityScoring, TokenizesLineByLineAfterBos) {
  ScriptedModel model;
  std::ostringstream log;
  auto tokens = tokenize_corpus(model, "ab\nc\n", log);
  EXPECT_EQ(tokens, (std::vector<TokenId>{kBos, 'a', 'b', '\n', 'c', '\n'}));
  EXPECT_EQ(log.str(), "  tokenized 6 tokens from 5 chars\n");
}

TEST(PerplexityScoring, ProgressLineCountsChunksFromOne) {
  ScriptedModel model;
  std::ostringstream log;
  ASSERT_TRUE(score_corpus(model, token_list(128), 64, std::nullopt, log));
  std::string text = log.str();
  EXPECT_EQ(text.rfind("  [chunk 1/2] ppl=2.0000 +/- 0.0000 (31 scored, ", 0), 0u) << text;
  EXPECT_NE(text.find("\n  [chunk 2/2] ppl=2.0000 +/- 0.0000 (62 scored, "), std::string::npos);
}

}  // namespace
}  // namespace parvelin::ppl
