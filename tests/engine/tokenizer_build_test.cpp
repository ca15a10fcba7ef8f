/*
 * Tests Tokenizer::build and the lookups it produces: how repeated token texts, merge lines and
 * embedded NULs are stored, what token_text returns inside and outside the vocabulary, and the
 * messages of SpecialTokenIds::validate. The local build helper gives every token type 1, no
 * special ids and PreTokenizer::None.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/tokenizer.h"
#include "engine/tokenizer_byte_level.h"

namespace parvelin {
namespace {

Tokenizer build(std::vector<std::string> tokens, std::vector<std::string> merges = {}) {
  std::vector<int32_t> types(tokens.size(), 1);
  auto built = Tokenizer::build(std::move(tokens), std::move(types), std::move(merges),
                                SpecialTokenIds{}, PreTokenizer::None, std::nullopt);
  // Checked with EXPECT, so a failed build is recorded as a failure.
  EXPECT_TRUE(built.has_value());
  return std::move(built).value();
}

// Tokens t0 to t12 with ids 9 and 12 overwritten by "t5": lookup keeps the first id 5,
// later_token_ids maps the text to the last id 12 and holds only that one entry, and the text "t9"
// no longer exists.
TEST(TokenizerBuild, RepeatedTextKeepsFirstIdForLookupAndLastIdForEncoding) {
  std::vector<std::string> tokens;
  for (int i = 0; i < 13; ++i) tokens.push_back("t" + std::to_string(i));
  tokens[9] = tokens[5];
  tokens[12] = tokens[5];
  const Tokenizer tokenizer = build(tokens);
  EXPECT_EQ(tokenizer.token_id("t5"), 5);
  EXPECT_EQ(tokenizer.later_token_ids().at("t5"), 12);
  EXPECT_EQ(tokenizer.later_token_ids().size(), 1u);
  EXPECT_EQ(tokenizer.token_id("t3"), 3);
  EXPECT_FALSE(tokenizer.token_id("t9").has_value());
}

// Five lines take ranks 0 to 4 by position. "nospace" has no space, so it makes no entry but still
// uses rank 1; "c d e" splits at its first space into "c" and "d e" with rank 2; "a b" appears at
// ranks 0 and 3 and keeps 3; "x y" keeps 4, which leaves three keys.
TEST(TokenizerBuild, MergeLinesSplitAtTheFirstSpaceAndEveryLineTakesARank) {
  const Tokenizer tokenizer = build({"a"}, {"a b", "nospace", "c d e", "a b", "x y"});
  const auto& ranks = tokenizer.merge_ranks();
  // Builds keys the way merge_ranks stores them: the two halves joined by kMergePairSeparator.
  auto key = [](std::string l, std::string r) { return l + kMergePairSeparator + r; };
  EXPECT_EQ(ranks.size(), 3u);
  EXPECT_EQ(ranks.at(key("a", "b")), 3u);  // the last line of a repeated pair wins
  EXPECT_EQ(ranks.at(key("c", "d e")), 2u);
  EXPECT_EQ(ranks.at(key("x", "y")), 4u);
}

TEST(TokenizerBuild, CutsTextsAtTheirFirstNul) {
  // "ab\0cd" is stored as "ab", and the merge line loses "\0junk", so it becomes the pair a,b.
  const Tokenizer tokenizer = build({std::string("ab\0cd", 5), "x"}, {std::string("a b\0junk", 8)});
  EXPECT_EQ(tokenizer.tokens()[0], "ab");
  EXPECT_EQ(tokenizer.token_id("ab"), 0);
  // The literal key, with a 0x01 byte between the halves, is what the cut merge line must produce.
  EXPECT_EQ(tokenizer.merge_ranks().count(std::string("a\x01"
                                                      "b")),
            1u);
}

TEST(TokenizerBuild, TokenTextGivesRawBytesAndNothingOutsideTheVocabulary) {
  const auto& chars = byte_level_tables().byte_chars;
  // The byte-level character of the space plus "hi" decodes to " hi"; a lone byte character gives
  // its raw byte; "<|im_end|>" comes back unchanged.
  const Tokenizer tokenizer = build({chars[' '] + "hi", chars[0xE4], "<|im_end|>"});
  EXPECT_EQ(tokenizer.token_text(0), " hi");
  EXPECT_EQ(tokenizer.token_text(1), "\xE4");
  EXPECT_EQ(tokenizer.token_text(2), "<|im_end|>");
  // Ids past the end or negative give an empty string, not an error.
  EXPECT_EQ(tokenizer.token_text(3), "");
  EXPECT_EQ(tokenizer.token_text(-1), "");
}

TEST(SpecialTokenIdsValidation, NamesTheFirstIdOutsideTheVocabulary) {
  struct Case {
    SpecialTokenIds ids;
    std::string message;  // empty: valid
  };
  // Vocabulary size 10, so 9 is the highest valid id. Fields run bos, eos, padding, unknown, eot,
  // eom; the fifth case has both padding 11 and unknown 12, yet only padding is named, so checking
  // stops at the first bad field.
  const Case cases[] = {
      {{0, 1, 9, std::nullopt, std::nullopt, std::nullopt}, ""},
      {{0, 1, 2, 9, 9, 9}, ""},
      {{10, 1, 2}, "bos token id 10 is outside vocabulary size 10"},
      {{0, 10, 2}, "eos token id 10 is outside vocabulary size 10"},
      {{0, 1, 11, 12}, "padding token id 11 is outside vocabulary size 10"},
      {{0, 1, 2, 10}, "unknown token id 10 is outside vocabulary size 10"},
      {{0, 1, 2, 3, 10}, "end-of-turn token id 10 is outside vocabulary size 10"},
      {{0, 1, 2, 3, 4, 10}, "end-of-message token id 10 is outside vocabulary size 10"},
  };
  for (const auto& c : cases) {
    const auto result = c.ids.validate(10);
    if (c.message.empty()) {
      EXPECT_TRUE(result.has_value());
    } else {
      ASSERT_FALSE(result.has_value()) << c.message;
      EXPECT_EQ(result.error().message, c.message);
    }
  }
}

}  // namespace
}  // namespace parvelin
