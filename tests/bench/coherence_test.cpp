#include "bench/coherence.h"

#include <gtest/gtest.h>

namespace parvelin::bench {
namespace {

TEST(CoherenceMarker, NumericMarkersNeedAWholeRunOfDigits) {
  struct Case {
    const char* output;
    bool passes;
  } cases[] = {
      {"the answer is 374.", true},
      {"374", true},
      {"x 374 y", true},
      {"1374", false},
      {"3740", false},
      {"37 4", false},
      {"374.5", true},
      {"3,740", false},
      {"\xd9\xa3"
       "374",
       true},
  };
  for (const auto& c : cases) EXPECT_EQ(marker_present("374", c.output), c.passes) << c.output;
}

TEST(CoherenceMarker, TextMarkersIgnoreCase) {
  EXPECT_TRUE(marker_present("ocean", "The Ocean waves"));
  EXPECT_TRUE(marker_present("Ocean", "OCEAN"));
  EXPECT_TRUE(marker_present("ocean", "Oceans"));
  EXPECT_TRUE(marker_present("ocean", "oceanic"));
  EXPECT_FALSE(marker_present("ocean", "sea"));
  EXPECT_EQ(unicode_lowercase("\xce\x9f\xce\xa3 \xce\xa3"), "\xce\xbf\xcf\x82 \xcf\x83");
  EXPECT_EQ(unicode_lowercase("\xc4\xb0"), "i\xcc\x87");
}

TEST(CoherenceJudgement, LinesAndMarkerTogether) {
  SmokeCheck haiku{"ocean-haiku", false, "p", " ocean ", 96, 3};
  struct Case {
    const char* output;
    uint64_t lines;
    bool marker, structure;
  } cases[] = {
      {"ocean one\ntwo\nthree\nfour", 4, true, false},
      {"  \n ocean one\r\n\n two \n\nthree\n  ", 3, true, true},
      {"ocean\ntwo\n", 2, true, false},
      {"", 0, false, false},
  };
  for (const auto& c : cases) {
    CoherenceJudgement j = judge_coherence(haiku, c.output);
    EXPECT_EQ(j.actual_nonempty_lines, c.lines) << c.output;
    EXPECT_EQ(j.marker_passed, c.marker) << c.output;
    EXPECT_EQ(j.structure_passed, c.structure) << c.output;
  }
  SmokeCheck math{"reasoning-math", true, "p", "374", 640, std::nullopt};
  EXPECT_TRUE(judge_coherence(math, "a\nb\nc\nd\nFINAL: 374").structure_passed);
}

struct StopFirstEngine {
  uint64_t vocab_size() const { return 2; }
  EngineResult<void> reset() { return {}; }
  EngineResult<void> set_prompt_length(uint64_t) { return {}; }
  CacheStats cache_stats() { return {}; }
  EngineResult<PrefillLogits> prefill_at(const std::vector<TokenId>&, int32_t) {
    return PrefillLogits{std::vector<float>{0.0f, 1.0f}};
  }
  EngineResult<std::vector<float>> forward(TokenId, int32_t) {
    return std::vector<float>{1.0f, 0.0f};
  }
  std::string token_text(int64_t) const { return "x"; }
};

TEST(RunCoherenceCheck, StopTokenFirstGivesEmptyFailingResult) {
  StopFirstEngine e;
  SmokeCheck check{"ocean-haiku", false, "p", "ocean", 96, 3};
  auto r = run_coherence_check(e, {7, 8}, {1}, 96, check);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->output, "");
  EXPECT_EQ(r->generated_tokens, 0u);
  EXPECT_EQ(r->stopped_on_token, 1u);
  EXPECT_EQ(r->prompt_tokens, 2u);
  EXPECT_FALSE(r->marker_passed || r->structure_passed || r->passed);
  EXPECT_EQ(run_coherence_check(e, {7}, {1}, 0, check).error().message(),
            "smoke test requires at least one generation token");
}

}  // namespace
}  // namespace parvelin::bench
