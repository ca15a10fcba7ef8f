/*
 * Checks StopMatcher, which takes one token record per push and returns the records it can release
 * and whether a stop sequence was reached. Records whose text might begin a stop are held until a
 * later push rules the stop out or completes it. When a stop is found, only the text before the
 * earliest match goes out, and the record cut this way keeps its id and logprob. take_pending
 * hands back whatever is still held and leaves the matcher empty.
 */
#include "serve/worker/stop_matcher.h"

#include <gtest/gtest.h>

namespace parvelin::serve {
namespace {

struct Step {
  std::string token_text;
  std::vector<std::string> released;  // texts released by this push
  bool stop = false;
};

struct Case {
  const char* name;
  std::vector<std::string> stops;
  std::vector<Step> steps;
  // These are the texts still held after the last push, which take_pending must return.
  std::vector<std::string> still_pending;
};

std::vector<std::string> texts_of(const std::vector<TokenRecord>& records) {
  std::vector<std::string> texts;
  for (const auto& r : records) texts.push_back(r.text);
  return texts;
}

TEST(StopMatcher, HoldsBackPossibleStopsAndCutsAtTheEarliest) {
  // In the cross-token case, "cS" is held because "S" could begin "STOP", and is cut to "c" once
  // "TOP" arrives. In the character case, the trailing byte of "a\xC3" matches the stop's first
  // byte but ends inside an incomplete character, so the whole record is released.
  const Case cases[] = {
      {"no stop sequences releases at once", {}, {{"a", {"a"}}, {"STOP", {"STOP"}}}, {}},
      {"stop spelled one character per token releases none of it",
       {"END"},
       {{"E", {}}, {"N", {}}, {"D", {}, true}},
       {}},
      {"stop inside one token keeps the text before it", {"xy"}, {{"axyb", {"a"}, true}}, {}},
      {"earliest start of two overlapping stops wins", {"ab", "cab"}, {{"cab", {}, true}}, {}},
      {"stop across tokens cuts the held record",
       {"STOP"},
       {{"ab", {"ab"}}, {"cS", {}}, {"TOP", {"c"}, true}},
       {}},
      {"a broken prefix releases the held records together",
       {"END"},
       {{"hello E", {}}, {"x", {"hello E", "x"}}},
       {}},
      {"a record is only released whole while generating",
       {"END"},
       {{"ab", {"ab"}}, {"cEN", {}}},
       {"cEN"}},
      {"a prefix ending inside a character is not held",
       {"\xC3\xA9!"},
       {{"a\xC3", {"a\xC3"}}, {"\xC3\xA9", {}}},
       {"\xC3\xA9"}},
      {"an empty stop text never matches", {""}, {{"a", {"a"}}}, {}},
  };
  for (const auto& c : cases) {
    StopMatcher matcher(c.stops);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      // The step index doubles as the token id, and no logprob is attached.
      StopPush push = matcher.push({step.token_text, std::nullopt, static_cast<TokenId>(i)});
      EXPECT_EQ(texts_of(push.released), step.released) << c.name << ", push " << i;
      EXPECT_EQ(push.stop_reached, step.stop) << c.name << ", push " << i;
    }
    // After take_pending, both pending() and pending_text() must report nothing held.
    EXPECT_EQ(texts_of(matcher.take_pending()), c.still_pending) << c.name;
    EXPECT_TRUE(matcher.pending().empty()) << c.name;
    EXPECT_TRUE(matcher.pending_text().empty()) << c.name;
  }
}

TEST(StopMatcher, CutRecordKeepsItsIdAndLogprobs) {
  StopMatcher matcher({"xy"});
  LogprobEntry logprob{"axyb", "axyb", -0.5, {{"q", "q", -2.0}}};
  // Only the text is trimmed to "a"; the id 42 and the whole logprob entry, still naming "axyb",
  // carry over unchanged.
  StopPush push = matcher.push({"axyb", logprob, 42});
  ASSERT_TRUE(push.stop_reached);
  ASSERT_EQ(push.released.size(), 1u);
  const TokenRecord& cut = push.released[0];
  EXPECT_EQ(cut.text, "a");
  EXPECT_EQ(cut.token, 42u);
  ASSERT_TRUE(cut.logprob.has_value());
  EXPECT_EQ(cut.logprob->token, "axyb");
  EXPECT_EQ(cut.logprob->top_logprobs.size(), 1u);
}

TEST(StopMatcher, ReleasedRecordsKeepOrderAndIds) {
  StopMatcher matcher({"ZZZ"});
  EXPECT_TRUE(matcher.push({"Z", std::nullopt, 1}).released.empty());
  EXPECT_TRUE(matcher.push({"Z", std::nullopt, 2}).released.empty());
  // "a" breaks the "ZZZ" prefix, so the two held records and the new one go out together in push
  // order, with ids 1, 2 and 3.
  StopPush push = matcher.push({"a", std::nullopt, 3});
  ASSERT_EQ(push.released.size(), 3u);
  for (TokenId i = 0; i < 3; ++i) EXPECT_EQ(push.released[i].token, i + 1);
}

}  // namespace
}  // namespace parvelin::serve
