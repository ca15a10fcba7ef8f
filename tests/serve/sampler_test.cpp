/*
 * Checks token sampling and logit penalties: greedy choice, seeded draws from the ChaCha stream,
 * top-p cutting, fallback on unusable weights, and exact agreement with a plainly written
 * reference rule. Greedy paths must consume no random words, which the tests confirm by reading
 * the sampler's generator afterwards and finding the stream's first word. The penalty test applies
 * penalties, then restores them, and checks that the restore list gives back the original logits
 * exactly.
 */
#include "serve/worker/sampler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <set>

namespace parvelin::serve {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
// Reading this as the generator's next word after a sample proves the sample drew nothing; the
// value is only compared.
constexpr uint32_t kFirstWordOfSeed42 = 0x222724a2;

// The seed defaults to 42 to match kFirstWordOfSeed42, and a top_p of 1 applies no cut.
Sampler make_sampler(float temperature, float top_p = 1.0f, std::optional<uint64_t> seed = 42) {
  SamplingParams params;
  params.seed = seed;
  params.temperature = temperature;
  params.top_p = top_p;
  auto sampler = Sampler::create(params);
  EXPECT_TRUE(sampler.has_value());
  return *sampler;
}

std::vector<TokenId> draw(Sampler& sampler, const std::vector<float>& logits, int count,
                          uint64_t vocab = 1000) {
  std::vector<TokenId> tokens;
  for (int i = 0; i < count; ++i) tokens.push_back(sample_token(sampler, logits, vocab));
  return tokens;
}

TEST(SampleToken, GreedyPicksFirstLargestAndDrawsNoRandomWord) {
  struct Case {
    const char* name;
    float temperature;
    std::vector<float> logits;
    uint64_t vocab;
    TokenId expected;
  };
  // Temperatures up to 1e-6, and negative ones, choose greedily. NaN is skipped, and with nothing
  // usable the result is id 0. The empty-vocabulary case uses 0.7 to show that even a sampling
  // temperature returns 0 without drawing.
  const Case cases[] = {
      {"zero temperature", 0.0f, {0.1f, 3.0f, -2.0f}, 100, 1},
      {"temperature at the greedy bound", 1e-6f, {0.1f, 3.0f, -2.0f}, 100, 1},
      {"negative temperature", -1.0f, {0.1f, 3.0f, -2.0f}, 100, 1},
      {"equal maxima go to the lower id", 0.0f, {1.0f, 5.0f, 5.0f, 2.0f}, 100, 1},
      {"NaN is never chosen", 0.0f, {kNaN, 1.0f, kNaN, 0.5f}, 100, 1},
      {"all NaN gives id 0", 0.0f, {kNaN, kNaN}, 100, 0},
      {"logits past the vocabulary are ignored", 0.0f, {1.0f, 2.0f, 9.0f}, 2, 1},
      {"empty logits give id 0", 0.0f, {}, 100, 0},
      {"empty vocabulary gives id 0", 0.7f, {1.0f, 2.0f}, 0, 0},
  };
  for (const auto& c : cases) {
    Sampler sampler = make_sampler(c.temperature);
    EXPECT_EQ(sample_token(sampler, c.logits, c.vocab), c.expected) << c.name;
    // A second call gives the same id, and the stream is still untouched afterwards.
    EXPECT_EQ(sample_token(sampler, c.logits, c.vocab), c.expected) << c.name;
    EXPECT_EQ(sampler.rng().next_u32(), kFirstWordOfSeed42) << c.name;
  }
}

// Four equal probabilities: the draw u = (w >> 8) / 2^24 of each word of the seed-42 stream picks
// token ceil(4u) - 1 (reference sequence computed from the generator's definition).
TEST(SampleToken, SeededDrawsFollowTheStream) {
  Sampler sampler = make_sampler(1.0f);
  const std::vector<TokenId> expected = {0, 2, 0, 2, 3, 2, 3, 1, 3, 0};
  EXPECT_EQ(draw(sampler, {0.5f, 0.5f, 0.5f, 0.5f}, 10), expected);
}

TEST(SampleToken, SameSeedRepeatsAndNoSeedVaries) {
  const std::vector<float> logits(500, 0.0f);
  Sampler a = make_sampler(0.8f, 0.95f, 7);
  Sampler b = make_sampler(0.8f, 0.95f, 7);
  EXPECT_EQ(draw(a, logits, 20, 500), draw(b, logits, 20, 500));

  // Without a seed, two samplers must not share a stream; twenty matching draws from 500 equal
  // tokens by chance is negligible.
  Sampler c = make_sampler(0.8f, 0.95f, std::nullopt);
  Sampler d = make_sampler(0.8f, 0.95f, std::nullopt);
  EXPECT_NE(draw(c, logits, 20, 500), draw(d, logits, 20, 500));
}

TEST(SampleToken, TopPLimitsTheCandidates) {
  // Probabilities 0.5, 0.3, 0.2 at temperature 1.
  const std::vector<float> logits = {std::log(0.5f), std::log(0.3f), std::log(0.2f)};
  struct Case {
    const char* name;
    float top_p;
    std::set<TokenId> expected;
  };
  // Cumulative probabilities run 0.5, 0.8, 1.0, so top_p 0.8 stops at id 1 and zero keeps id 0
  // alone. NaN, or a value of one and above, keeps all. With 300 draws, each kept token appears
  // with near certainty.
  const Case cases[] = {
      {"zero keeps only the most probable", 0.0f, {0}},
      {"negative clamps to zero", -3.0f, {0}},
      {"0.8 keeps the two tokens that reach it", 0.8f, {0, 1}},
      {"one keeps all", 1.0f, {0, 1, 2}},
      {"above one keeps all", 7.0f, {0, 1, 2}},
      {"NaN disables the cut", kNaN, {0, 1, 2}},
  };
  for (const auto& c : cases) {
    Sampler sampler = make_sampler(1.0f, c.top_p);
    auto tokens = draw(sampler, logits, 300);
    EXPECT_EQ(std::set<TokenId>(tokens.begin(), tokens.end()), c.expected) << c.name;
  }
}

TEST(SampleToken, UnusableWeightsFallBackToGreedyWithoutDrawing) {
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* name;
    std::vector<float> logits;
    TokenId expected;
  };
  // With a NaN sum or weight, or a zero sum, the sampler falls back to greedy and draws nothing.
  // The infinite logit is the largest, so id 1 wins; NaN is skipped, so id 2 beats id 0.
  const Case cases[] = {
      {"a NaN logit makes the sum NaN", {1.0f, kNaN, 3.0f}, 2},
      {"an infinite logit makes a weight NaN", {1.0f, inf, 3.0f}, 1},
      {"all minus infinity sums to zero", {-inf, -inf}, 0},
  };
  for (const auto& c : cases) {
    Sampler sampler = make_sampler(1.0f);
    EXPECT_EQ(sample_token(sampler, c.logits, 100), c.expected) << c.name;
    EXPECT_EQ(sampler.rng().next_u32(), kFirstWordOfSeed42) << c.name;
  }
}

TEST(SampleToken, NeverReturnsAnIdPastTheVocabulary) {
  Sampler sampler = make_sampler(5.0f);
  // Temperature 5 flattens the weights, yet ids 3 and 4, which have the largest logits, lie past
  // vocabulary 3 and must never appear.
  const std::vector<float> logits = {0.0f, 0.1f, 0.2f, 50.0f, 60.0f};
  for (TokenId t : draw(sampler, logits, 200, 3)) EXPECT_LT(t, 3u);
}

// The sampling rule written plainly (full stable sort of the probabilities), drawing from its
// own generator with the same key.
TokenId reference_sample(ChaChaRng& rng, const std::vector<float>& logits, float temperature,
                         float top_p) {
  const std::size_t n = logits.size();
  float m = std::numeric_limits<float>::lowest();
  for (float l : logits) m = l > m ? l : m;
  std::vector<std::pair<TokenId, float>> probs;
  float sum = 0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    // Subtracting the maximum keeps every weight at most 1, so exp cannot overflow.
    probs.emplace_back(static_cast<TokenId>(i), std::exp((logits[i] - m) * (1.0f / temperature)));
    sum += probs.back().second;
  }
  for (auto& [token, prob] : probs) prob /= sum;
  // A stable sort keeps equal probabilities in ascending id order, which is the tie rule the
  // sampler must match.
  std::stable_sort(probs.begin(), probs.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  if (!std::isnan(top_p) && std::clamp(top_p, 0.0f, 1.0f) < 1.0f) {
    float running = 0.0f;
    for (std::size_t i = 0; i < probs.size(); ++i) {
      running += probs[i].second;
      // The kept prefix ends at the first token whose running sum reaches top_p, so the token that
      // crosses the mark stays.
      if (running >= std::clamp(top_p, 0.0f, 1.0f)) {
        probs.resize(i + 1);
        break;
      }
    }
  }
  float kept = 0.0f;
  for (const auto& [token, prob] : probs) kept += prob;
  // The top 24 bits of one word give u in [0, 1) in steps of 2^-24. Scaling by the kept mass
  // avoids renormalizing the cut list.
  const float threshold = kept * (static_cast<float>(rng.next_u32() >> 8) * 0x1p-24f);
  float running = 0.0f;
  for (const auto& [token, prob] : probs) {
    running += prob;
    if (running >= threshold) return token;
  }
  // Float rounding can leave the running sum just below the threshold, and the last kept token
  // then wins.
  return probs.back().first;
}

TEST(SampleToken, AgreesWithThePlainRuleOnVariedDistributions) {
  std::mt19937 gen(11);
  // Sizes from 1 to 20000 and temperatures from 0.3 to 40 span near-greedy to near-uniform
  // weights, and top_p 0.9999 puts the cut deep in the tail.
  const std::size_t sizes[] = {1, 7, 300, 20000};
  const float temperatures[] = {0.3f, 0.7f, 1.5f, 40.0f};
  const float top_ps[] = {0.0f, 0.5f, 0.9f, 0.9999f, 1.0f, kNaN};
  int checked = 0;
  for (std::size_t size : sizes) {
    for (bool coarse : {false, true}) {
      // Coarse logits take few distinct values, so many probabilities tie.
      std::normal_distribution<float> dist(0.0f, 3.0f);
      std::vector<float> logits(size);
      for (float& l : logits) l = coarse ? std::round(dist(gen)) : dist(gen);
      for (float t : temperatures) {
        for (float top_p : top_ps) {
          SamplingParams params;
          params.temperature = t;
          params.top_p = top_p;
          // Each combination gets a fresh key, shared by the sampler and the reference generator
          // so both read the same words. Four draws check that the streams stay in step at one
          // word per draw, and exact equality means any rounding difference that moves a boundary
          // fails.
          const ChaChaKey key = chacha_key_from_seed(++checked);
          Sampler sampler(params, key);
          ChaChaRng reference_rng(key);
          for (int draw = 0; draw < 4; ++draw) {
            ASSERT_EQ(sample_token(sampler, logits, size),
                      reference_sample(reference_rng, logits, t, top_p))
                << "size " << size << " coarse " << coarse << " temperature " << t << " top_p "
                << top_p << " draw " << draw;
          }
        }
      }
    }
  }
}

struct PenaltyCase {
  const char* name;
  float repetition_penalty;
  uint64_t window;
  float frequency_penalty;
  std::vector<TokenId> context;
  OutputCounts counts;
  std::vector<float> expected;
};

TEST(ApplyPenalties, ChangesEachLogitOnceAndRestoresExactly) {
  const std::vector<float> original = {2.4f, -1.0f, 3.0f, 0.7f, 5.0f};
  // 2.4 / 1.2 = 2.0 and -1.0 * 1.2 = -1.2 despite three repeats each. 3.0 - 0.5 * 2 = 2.0, and a
  // count of zero changes nothing. A window of 2 sees only the two 3s, and ids 9 and 7 lie past
  // five logits. For both penalties, 5.0 / 2 = 2.5 and then 2.5 - 0.5 = 2.0; applying frequency
  // first would give 2.25, so repetition comes first.
  const PenaltyCase cases[] = {
      {"positive logit divided once, negative multiplied once",
       1.2f,
       64,
       0.0f,
       {0, 1, 0, 1, 0, 1},
       {},
       {2.0f, -1.2f, 3.0f, 0.7f, 5.0f}},
      {"frequency penalty per earlier output",
       1.0f,
       64,
       0.5f,
       {},
       {{2, 2}, {3, 0}},
       {2.4f, -1.0f, 2.0f, 0.7f, 5.0f}},
      {"window of zero disables repetition",
       1.2f,
       0,
       0.0f,
       {0, 1},
       {},
       {2.4f, -1.0f, 3.0f, 0.7f, 5.0f}},
      {"only the last window tokens count",
       1.2f,
       2,
       0.0f,
       {0, 1, 3, 3},
       {},
       {2.4f, -1.0f, 3.0f, 0.7f / 1.2f, 5.0f}},
      {"ids past the logits are skipped",
       1.2f,
       64,
       1.0f,
       {9, 4},
       {{7, 3}},
       {2.4f, -1.0f, 3.0f, 0.7f, 5.0f / 1.2f}},
      {"both penalties on one token",
       2.0f,
       64,
       0.5f,
       {4},
       {{4, 1}},
       {2.4f, -1.0f, 3.0f, 0.7f, 2.0f}},
  };
  for (const auto& c : cases) {
    SamplingParams params;
    params.seed = 1;
    params.repetition_penalty = c.repetition_penalty;
    params.repetition_window = c.window;
    params.frequency_penalty = c.frequency_penalty;
    Sampler sampler(params, chacha_key_from_seed(1));
    std::vector<float> logits = original;
    // If the 99 were kept, restoring would write 99 into logit 0 and the final comparison would
    // fail.
    LogitRestoreList restore = {{0, 99.0f}};  // stale entries must be dropped
    apply_penalties(sampler, logits, c.context, c.counts, restore);
    for (std::size_t i = 0; i < logits.size(); ++i) {
      EXPECT_FLOAT_EQ(logits[i], c.expected[i]) << c.name << " logit " << i;
    }
    std::set<uint32_t> recorded;
    for (const auto& [id, value] : restore) {
      // Recording each id once makes the restore order irrelevant, since only one original value
      // exists per id.
      EXPECT_TRUE(recorded.insert(id).second) << c.name << " records " << id << " twice";
    }
    // The recorded originals must bring back the starting logits exactly, not just nearly, because
    // the comparison uses plain equality.
    restore_logits(logits, restore);
    EXPECT_EQ(logits, original) << c.name;
  }
}

}  // namespace
}  // namespace parvelin::serve
