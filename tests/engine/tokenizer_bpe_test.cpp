/*
 * Tests the BPE merge of single words and the whole-text encode of tokenizers built by
 * make_tokenizer from extra vocabulary entries and ranked merge pairs. The bpe_word cases pin the
 * merge order by rank, leftmost-first ties, skipped stale pairs, the fall back to characters when
 * a merged text has no entry, and the dropping of bytes that have no entry. The encode cases run
 * each pre-tokenizer kind and check empty input, piece borders, normalization, that token texts
 * join back into the input bytes, and that concurrent calls on one const tokenizer match
 * sequential results.
 */
#include "engine/tokenizer_bpe.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/tokenizer.h"
#include "engine/tokenizer_test_vocab.h"

namespace parvelin {
namespace {

using testing::make_tokenizer;

// Ids of the extra entries of make_tokenizer start after the 256 byte characters.
constexpr TokenId kFirstExtra = 256;

// Joins token_text of each id; token_text gives raw bytes, so the result can be compared byte for
// byte with the text that was encoded.
std::string decode(const Tokenizer& tokenizer, const std::vector<TokenId>& ids) {
  std::string out;
  for (TokenId id : ids) out += tokenizer.token_text(id);
  return out;
}

// A merge's rank is its position in the list. (a,b) rank 0 gives "ab", then (ab,c) rank 1 gives
// "abc", the second extra entry (256 + 1); (b,c) never applies because b is already consumed.
TEST(BpeWord, AppliesMergesByRank) {
  const Tokenizer tokenizer =
      make_tokenizer({"ab", "abc", "bc"}, {{"a", "b"}, {"ab", "c"}, {"b", "c"}});
  std::vector<TokenId> ids;
  tokenizer.bpe_word("abc", ids);
  EXPECT_EQ(ids, (std::vector<TokenId>{kFirstExtra + 1}));
}

TEST(BpeWord, PairMadeStaleByAnEarlierMergeIsSkipped) {
  // (a,b) rank 0 consumes b, so the queued (b,c) is stale; (ab,c) has no rank.
  const Tokenizer tokenizer = make_tokenizer({"ab", "bc"}, {{"a", "b"}, {"b", "c"}});
  std::vector<TokenId> ids;
  tokenizer.bpe_word("abc", ids);
  // Byte characters keep ids equal to their byte value, so the unmerged 'c' comes out as id 99.
  EXPECT_EQ(ids, (std::vector<TokenId>{kFirstExtra, 'c'}));
}

TEST(BpeWord, EqualRanksMergeTheLeftmostPairFirst) {
  // "aaa": pairs (0,1) and (1,2) share the rank; the left one wins.
  const Tokenizer tokenizer = make_tokenizer({"aa"}, {{"a", "a"}});
  std::vector<TokenId> ids;
  tokenizer.bpe_word("aaa", ids);
  EXPECT_EQ(ids, (std::vector<TokenId>{kFirstExtra, 'a'}));
  ids.clear();
  // With four letters (0,1) merges first, then (2,3), giving two "aa" entries and nothing left
  // over.
  tokenizer.bpe_word("aaaa", ids);
  EXPECT_EQ(ids, (std::vector<TokenId>{kFirstExtra, kFirstExtra}));
}

TEST(BpeWord, MergedTextWithoutEntryFallsBackToItsCharacters) {
  // "xy" is a merge result that the vocabulary lacks.
  const Tokenizer tokenizer = make_tokenizer({}, {{"x", "y"}});
  std::vector<TokenId> ids;
  tokenizer.bpe_word("xyz", ids);
  // All three characters come out as their byte ids.
  EXPECT_EQ(ids, (std::vector<TokenId>{'x', 'y', 'z'}));
}

TEST(BpeWord, MergesContinueThroughTextsThatAreNoVocabularyEntry) {
  // "xy" has no entry, yet the pair (xy, z) is ranked and its result is.
  const Tokenizer tokenizer = make_tokenizer({"xyz"}, {{"x", "y"}, {"xy", "z"}});
  std::vector<TokenId> ids;
  // Trace: x,y become "xy" with no entry, then (xy,z) rank 1 gives "xyz", id 256; the trailing x,y
  // also become "xy", which has no entry and so falls back to 'x' and 'y'.
  tokenizer.bpe_word("xyzxy", ids);
  EXPECT_EQ(ids, (std::vector<TokenId>{kFirstExtra, 'x', 'y'}));
}

// Built directly with only the byte characters of "a" and "c" (ids 0 and 1); "b" has no entry at
// all and is dropped from the output instead of raising an error.
TEST(BpeWord, ByteWithoutEntryDisappears) {
  std::vector<std::string> tokens = {testing::byte_chars_of("a"), testing::byte_chars_of("c")};
  auto built =
      Tokenizer::build(tokens, {1, 1}, {}, SpecialTokenIds{}, PreTokenizer::None, std::nullopt);
  ASSERT_TRUE(built.has_value());
  std::vector<TokenId> ids;
  built->bpe_word("abc", ids);
  EXPECT_EQ(ids, (std::vector<TokenId>{0, 1}));
}

// "ab" sits at ids 256 and 258: encoding yields the last id, while token_id lookup keeps the
// first.
TEST(BpeWord, RepeatedEntryEncodesToItsLastId) {
  const Tokenizer tokenizer = make_tokenizer({"ab", "zz", "ab"}, {{"a", "b"}});
  std::vector<TokenId> ids;
  tokenizer.bpe_word("ab", ids);
  EXPECT_EQ(ids, (std::vector<TokenId>{kFirstExtra + 2}));
  EXPECT_EQ(tokenizer.token_id(testing::byte_chars_of("ab")), kFirstExtra);
}

TEST(BpeWord, MergesAcrossTheBytesOfMultiByteCharacters) {
  // U+00E9 is two bytes; its two byte characters merge into one entry.
  const Tokenizer tokenizer = make_tokenizer({"\xC3\xA9"}, {{"\xC3", "\xA9"}});
  std::vector<TokenId> ids;
  tokenizer.bpe_word("\xC3\xA9\xC3", ids);
  // The trailing lead byte has no partner, so it stays as its own byte id.
  EXPECT_EQ(ids, (std::vector<TokenId>{kFirstExtra, 0xC3}));
}

TEST(TokenizerEncode, EmptyTextGivesNoIdsForEveryKind) {
  // Every pre-tokenizer kind is covered, including None, which does no splitting.
  for (auto pre : {PreTokenizer::None, PreTokenizer::Glm4, PreTokenizer::Qwen35,
                   PreTokenizer::DeepSeekV3}) {
    EXPECT_TRUE(make_tokenizer({}, {}, pre).encode("").empty());
  }
}

TEST(TokenizerEncode, PiecesNeverMergeAcrossTheirBorders) {
  // With None the merge ("a ", "1") applies; the other kinds cut between them first.
  const Tokenizer none = make_tokenizer({"a 1"}, {{"a", " "}, {"a ", "1"}}, PreTokenizer::None);
  // Under None the whole text is one piece, so (a," ") and then ("a ","1") produce id 256; Glm4
  // and DeepSeekV3 split before merging, so each character stays its byte id.
  EXPECT_EQ(none.encode("a 1"), (std::vector<TokenId>{kFirstExtra}));
  const Tokenizer glm = make_tokenizer({"a 1"}, {{"a", " "}, {"a ", "1"}}, PreTokenizer::Glm4);
  EXPECT_EQ(glm.encode("a 1"), (std::vector<TokenId>{'a', ' ', '1'}));
  const Tokenizer deepseek =
      make_tokenizer({"a 1"}, {{"a", " "}, {"a ", "1"}}, PreTokenizer::DeepSeekV3);
  EXPECT_EQ(deepseek.encode("a 1"), (std::vector<TokenId>{'a', ' ', '1'}));
}

TEST(TokenizerEncode, ComposedAndDecomposedAccentsEncodeAlike) {
  // Qwen35 normalizes before encoding: with no merges, the decomposed letter plus combining mark
  // yields the same two byte ids as the composed form.
  const Tokenizer tokenizer = make_tokenizer({}, {}, PreTokenizer::Qwen35);
  EXPECT_EQ(tokenizer.encode("caf\x65\xCC\x81"), tokenizer.encode("caf\xC3\xA9"));
  EXPECT_EQ(tokenizer.encode("\x65\xCC\x81"), (std::vector<TokenId>{0xC3, 0xA9}));
}

TEST(TokenizerEncode, JoinedTokenTextsGiveBackTheInputBytes) {
  // The fixed seed keeps the random texts the same on every run.
  std::mt19937 rng(7);
  const Tokenizer tokenizers[] = {
      make_tokenizer({"th", "the", " the", "\xE4\xB8"},
                     {{"t", "h"}, {"th", "e"}, {" ", "the"}, {"\xE4", "\xB8"}},
                     PreTokenizer::Qwen35),
      make_tokenizer({"12"}, {{"1", "2"}}, PreTokenizer::Glm4),
      make_tokenizer({"12", " the"}, {{"1", "2"}, {" ", "the"}}, PreTokenizer::DeepSeekV3),
      make_tokenizer({}, {}, PreTokenizer::None),
  };
  // The alphabet includes NUL, a byte that is never valid UTF-8, a lone lead byte and multi-byte
  // characters, so the round trip must hold for input that is not well-formed text.
  const std::string alphabet[] = {"the",
                                  " ",
                                  "1",
                                  "2",
                                  "\n",
                                  "\xE4\xB8\x96",
                                  "\xF0\x9F\x98\x80",
                                  "\t",
                                  "'s",
                                  ".",
                                  std::string(1, '\0'),
                                  "\xFF",
                                  "\xC3"};
  for (const Tokenizer& tokenizer : tokenizers) {
    for (int round = 0; round < 200; ++round) {
      std::string text;
      // rng() % 12 gives 0 to 11 pieces, so empty text is included.
      const int n = static_cast<int>(rng() % 12);
      for (int i = 0; i < n; ++i) text += alphabet[rng() % std::size(alphabet)];
      EXPECT_EQ(decode(tokenizer, tokenizer.encode(text)), text);
    }
  }
}

// Expected ids are taken sequentially first; eight threads then encode all 400 texts five times
// over on the same const tokenizer.
TEST(TokenizerEncode, ConcurrentEncodingGivesTheSameIdsAsSequential) {
  const Tokenizer tokenizer =
      make_tokenizer({"th", "the", " the", "'s"},
                     {{"t", "h"}, {"th", "e"}, {" ", "the"}, {"'", "s"}}, PreTokenizer::Qwen35);
  std::vector<std::string> texts;
  std::mt19937 rng(11);
  // The decomposed accent makes the normalizing path of Qwen35 run concurrently too.
  const std::string words[] = {"the", " the", "'s", " caf\x65\xCC\x81", "\xE4\xB8\x96", "  ", "42"};
  for (int i = 0; i < 400; ++i) {
    std::string text;
    for (int k = 0; k < 20; ++k) text += words[rng() % std::size(words)];
    texts.push_back(text);
  }
  std::vector<std::vector<TokenId>> expected;
  for (const auto& text : texts) expected.push_back(tokenizer.encode(text));

  std::vector<int> mismatches(8, 0);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < mismatches.size(); ++t) {
    // Each thread writes only its own slot of mismatches, so no counter is shared; results are
    // read only after every join.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 5; ++round) {
        for (std::size_t i = 0; i < texts.size(); ++i) {
          if (tokenizer.encode(texts[i]) != expected[i]) ++mismatches[t];
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int count : mismatches) EXPECT_EQ(count, 0);
}

}  // namespace
}  // namespace parvelin
