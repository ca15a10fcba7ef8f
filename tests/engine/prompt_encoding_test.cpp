#include "engine/prompt_encoding.h"

#include <gtest/gtest.h>

#include <iterator>
#include <map>
#include <random>

#include "engine/encoder_fixture.h"

namespace parvelin {
namespace {

using testing::CountingEncoder;

const SpecialTokenList kSpecials = {
    {"<|im_start|>", 500}, {"<|im", 501}, {"<ab>", 502}, {"<a>", 503}, {"<b>", 504}};

TEST(BuildSpecialTokenList, KeepsVocabularyTextsLongestFirstInFamilyOrder) {
  const std::map<std::string, TokenId, std::less<>> vocab = {
      {"<a>", 7}, {"<|im_start|>", 8}, {"<b>", 9}, {"<cc>", 10}};
  const std::vector<std::string_view> family = {"<a>", "<|im_start|>", "<b>", "<missing>", "<cc>"};
  auto list = build_special_token_list(family, [&](std::string_view text) {
    auto it = vocab.find(text);
    return it == vocab.end() ? std::nullopt : std::optional<TokenId>(it->second);
  });
  const std::vector<std::pair<std::string, TokenId>> expected = {
      {"<|im_start|>", 8}, {"<cc>", 10}, {"<a>", 7}, {"<b>", 9}};
  ASSERT_EQ(list.size(), expected.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(list[i].text, expected[i].first);
    EXPECT_EQ(list[i].id, expected[i].second);
  }
}

TEST(FindNextSpecial, EarliestThenLongestThenFirstListed) {
  const SpecialTokenList with_duplicate = {{"<x>", 1}, {"<x>", 2}};
  struct Case {
    const char* name;
    const SpecialTokenList* specials;
    std::string_view text;
    std::optional<SpecialMatch> expected;
  };
  const Case cases[] = {
      {"lowest start wins over list order", &kSpecials, "ab<b>c<|im_start|>",
       SpecialMatch{2, 3, 504}},
      {"longer text wins at the same start", &kSpecials, "x<|im_start|>", SpecialMatch{1, 12, 500}},
      {"prefix text matches alone", &kSpecials, "x<|im_end|>", SpecialMatch{1, 4, 501}},
      {"equal text and start: first listed", &with_duplicate, "..<x>", SpecialMatch{2, 3, 1}},
      {"no occurrence", &kSpecials, "plain <c> text", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(find_next_special(*c.specials, c.text), c.expected) << c.name;
  }
}

TEST(EncodeWithSpecials, SpecialsBecomeIdsAndOnlyTextBetweenIsEncoded) {
  struct Case {
    const char* name;
    std::string_view prompt;
    std::vector<TokenId> expected;
    int encoder_calls;
  };
  const Case cases[] = {
      {"empty prompt", "", {}, 0},
      {"only special texts", "<|im_start|><a><b><|im_start|>", {500, 503, 504, 500}, 0},
      {"text around specials", "hi<a>yo<ab>!", {'h', 'i', 503, 'y', 'o', 502, '!'}, 3},
      {"no specials", "abc", {'a', 'b', 'c'}, 1},
      {"special at the end", "q<b>", {'q', 504}, 1},
  };
  for (const auto& c : cases) {
    CountingEncoder encoder;
    SegmentCache cache;
    EXPECT_EQ(encode_with_specials(encoder.encoder(), kSpecials, c.prompt, cache), c.expected)
        << c.name;
    EXPECT_EQ(encoder.calls, c.encoder_calls) << c.name;
  }
}

// The encoding written plainly: find_next_special on each remainder.
std::vector<TokenId> reference_encode(const SpecialTokenList& specials, std::string_view rest) {
  std::vector<TokenId> ids;
  auto bytes = [&](std::string_view text) {
    for (unsigned char c : text) ids.push_back(c);
  };
  while (!rest.empty()) {
    auto match = find_next_special(specials, rest);
    if (!match) {
      bytes(rest);
      break;
    }
    bytes(rest.substr(0, match->start));
    ids.push_back(match->id);
    rest.remove_prefix(match->start + match->length);
  }
  return ids;
}

TEST(EncodeWithSpecials, AgreesWithRepeatedSearchOnMixedText) {
  // Fragments that overlap the special texts: prefixes, shared starts, partial markers.
  const std::string_view fragments[] = {"<|im_start|>", "<|im", "<|im_", "<ab>", "<a>", "<b>",
                                        "<a",           "b>",   "|>",    "<",    "x",   "\n"};
  std::mt19937 gen(3);
  std::uniform_int_distribution<std::size_t> pick(0, std::size(fragments) - 1);
  for (int round = 0; round < 300; ++round) {
    std::string prompt;
    for (int i = 0; i < 40; ++i) prompt += fragments[pick(gen)];
    CountingEncoder encoder;
    SegmentCache cache;
    ASSERT_EQ(encode_with_specials(encoder.encoder(), kSpecials, prompt, cache),
              reference_encode(kSpecials, prompt))
        << prompt;
  }
}

TEST(EncodeWithSpecials, RepeatedLongSegmentIsServedFromTheCache) {
  const std::string block(300, 's');
  const std::string prompt = "<|im_start|>" + block + "<a>u";
  CountingEncoder encoder;
  SegmentCache cache;
  auto first = encode_with_specials(encoder.encoder(), kSpecials, prompt, cache);
  auto second = encode_with_specials(encoder.encoder(), kSpecials, prompt, cache);
  EXPECT_EQ(first, second);
  EXPECT_EQ(first.size(), 1 + block.size() + 1 + 1);
  EXPECT_EQ(encoder.calls, 3);  // the long block once, the short tail twice
}

TEST(BuildStopTokenIds, EndOfSequenceFirstThenFamilyStopsInVocabulary) {
  struct Case {
    const char* name;
    std::vector<std::string_view> stops;
    TokenId eos;
    std::vector<TokenId> expected;
  };
  const Case cases[] = {
      {"stops that are specials, in order", {"<b>", "<a>"}, 7, {7, 504, 503}},
      {"a stop absent from the vocabulary adds nothing", {"<none>", "<a>"}, 7, {7, 503}},
      {"a stop whose id is the eos id is not repeated", {"<a>", "<b>"}, 503, {503, 504}},
      {"a repeated stop is listed once", {"<b>", "<b>"}, 1, {1, 504}},
      {"no stops", {}, 1, {1}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(build_stop_token_ids(kSpecials, c.stops, c.eos), c.expected) << c.name;
  }
}

TEST(BuildStopTokenIds, TheEndOfTurnIdTheModelNamesStopsAfterTheEndOfSequenceId) {
  const std::vector<std::string_view> stops{"<a>"};
  EXPECT_EQ(build_stop_token_ids(kSpecials, stops, 7, 9), (std::vector<TokenId>{7, 9, 503}));
  EXPECT_EQ(build_stop_token_ids(kSpecials, stops, 7, 503), (std::vector<TokenId>{7, 503}));
  EXPECT_EQ(build_stop_token_ids(kSpecials, stops, 7, 7), (std::vector<TokenId>{7, 503}));
  EXPECT_EQ(build_stop_token_ids(kSpecials, stops, 7, std::nullopt),
            (std::vector<TokenId>{7, 503}));
}

}  // namespace
}  // namespace parvelin
