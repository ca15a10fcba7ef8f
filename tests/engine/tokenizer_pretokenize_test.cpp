/*
 * Checks the three pre-tokenizers (Qwen 3.5, GLM-4 and DeepSeek V3) against tables of expected
 * pieces, and tests NFC normalization and the rewriting of split expressions into engine
 * expressions. Each case runs the text through a kind's `*_pieces` function and compares the
 * result as owning strings, with the case name attached to any failure. The Qwen kind takes a
 * caller-owned `storage` string that must stay alive until its pieces are copied. Separate tests
 * cover malformed UTF-8, which must come back byte for byte, and runs of one character class up to
 * 16 MiB long. A final test checks that white space is written as an explicit set of code points.
 */
#include "engine/tokenizer_pretokenize.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/tokenizer_expression.h"

namespace parvelin {
namespace {

// Copies every view into an owning string, so the pieces outlive the buffers they point into and
// compare directly with a case's expected vector.
std::vector<std::string> as_strings(const std::vector<std::string_view>& pieces) {
  return {pieces.begin(), pieces.end()};
}

// The pieces may point into `storage`, which receives the normalized text: "combining mark
// continues a word" yields composed bytes that are not in the input. They are copied before
// `storage` goes out of scope.
std::vector<std::string> qwen35(std::string_view text) {
  std::string storage;
  return as_strings(qwen35_pieces(text, storage));
}

// One table row: `name` labels the failure, `text` is the input and `pieces` the exact expected
// split, in order.
struct PieceCase {
  const char* name;
  std::string text;
  std::vector<std::string> pieces;
};

// Takes no storage, so its pieces are views into `text` itself, as the "no normalization" case
// below relies on.
std::vector<std::string> glm4(std::string_view text) { return as_strings(glm4_pieces(text)); }

std::vector<std::string> deepseek_v3(std::string_view text) {
  return as_strings(deepseek_v3_pieces(text));
}

// For GLM-4, digit runs are cut from the left into groups of at most three ("19681123" gives 196,
// 811, 23), and a space run before a word hands its last space to the word. Contractions match in
// any case, and a combining mark does not continue a word.
TEST(Glm4PreTokenizer, SplitsLikeTheGpt4StyleExpression) {
  const PieceCase cases[] = {
      {"empty", "", {}},
      {"indentation gives back one space", "    def", {"   ", " def"}},
      {"digit runs of three", "19681123", {"196", "811", "23"}},
      {"year", "2024", {"202", "4"}},
      {"letter digit letter", "a1b", {"a", "1", "b"}},
      {"space before digits stands alone", "abc 12345x", {"abc", " ", "123", "45", "x"}},
      {"contractions in any case", "I'M it's", {"I", "'M", " it", "'s"}},
      {"marks are not letters here", "cafe\xCC\x81s", {"cafe", "\xCC\x81s"}},
      {"no normalization", "e\xCC\x81", {"e", "\xCC\x81"}},
      {"punctuation with newline", "end.\n\nNext", {"end", ".\n\n", "Next"}},
  };
  // The name is streamed into each failure so the failing row can be found among several.
  for (const auto& c : cases) EXPECT_EQ(glm4(c.text), c.pieces) << c.name;
}

// For DeepSeek V3, digits are cut first, CJK and kana runs stand apart, and then words are split.
// Marks continue a word, and an apostrophe is treated as plain punctuation before letters.
TEST(DeepSeekV3PreTokenizer, SplitsInThreeStages) {
  const PieceCase cases[] = {
      {"empty", "", {}},
      {"digit runs of three", "19681123", {"196", "811", "23"}},
      {"indentation gives back one space", "    def", {"   ", " def"}},
      {"cjk and kana runs stand apart",
       "\xE4\xBD\xA0\xE5\xA5\xBD\xE3\x81\x82\xE3\x82\xA2"
       "abc",
       {"\xE4\xBD\xA0\xE5\xA5\xBD\xE3\x81\x82\xE3\x82\xA2", "abc"}},
      {"ascii punctuation glued to ascii letters", "x.y!!Z", {"x", ".y", "!!", "Z"}},
      // The digit stage cuts first, so the spaces end their piece and keep both characters.
      {"white space before digits", "a  123", {"a", "  ", "123"}},
      {"marks continue a word", "cafe\xCC\x81s", {"cafe\xCC\x81s"}},
      {"no contractions", "it's", {"it", "'s"}},
  };
  for (const auto& c : cases) EXPECT_EQ(deepseek_v3(c.text), c.pieces) << c.name;
}

// Every kind must give back the input unchanged when its pieces are joined, including lone invalid
// bytes and a truncated sequence at the very end.
TEST(PreTokenizers, KeepEveryByteOfMalformedText) {
  const std::string text = "ab\xFF\xFE cd\xE4\xBD 12345\xC3";
  // Declared before `kinds` so the Qwen views that may point into it stay valid for the whole
  // test.
  std::string storage;
  const std::vector<std::vector<std::string_view>> kinds = {
      qwen35_pieces(text, storage), glm4_pieces(text), deepseek_v3_pieces(text)};
  for (const auto& pieces : kinds) {
    std::string joined;
    for (auto piece : pieces) joined += piece;
    EXPECT_EQ(joined, text);
  }
  // `kinds[1]` is GLM-4. Invalid byte runs become pieces of their own, and 12345 still splits as
  // 123 and 45.
  EXPECT_EQ(as_strings(kinds[1]), (std::vector<std::string>{"ab", "\xFF\xFE", " cd", "\xE4\xBD",
                                                            " ", "123", "45", "\xC3"}));
}

// For Qwen, digits go one at a time. A white-space run gives its last space to a following word,
// but is kept whole when a line break or the end of the text follows. A leading non-letter joins
// the letters after it ("$hello"), and CR LF stays one piece.
TEST(Qwen35PreTokenizer, SplitsLikeTheFixedExpression) {
  const PieceCase cases[] = {
      {"empty", "", {}},
      {"three spaces before a word", "   word", {"  ", " word"}},
      {"two spaces before a word", "  word", {" ", " word"}},
      {"spaces then line feeds", "a  \n\nb", {"a", "  \n\n", "b"}},
      {"trailing white space kept whole", "a   ", {"a", "   "}},
      {"white space before a line break", "a  \n", {"a", "  \n"}},
      {"digits one by one", "2024", {"2", "0", "2", "4"}},
      {"space before digit", "x 42", {"x", " ", "4", "2"}},
      {"contractions", "I'm you'LL he's", {"I", "'m", " you", "'LL", " he", "'s"}},
      {"punctuation with newline", "end.\n\nNext", {"end", ".\n\n", "Next"}},
      {"space then punctuation", "a ...b", {"a", " ...", "b"}},
      {"leading non-letter glued to letters", "$hello", {"$hello"}},
      {"cjk run",
       "\xE4\xBD\xA0\xE5\xA5\xBD\xE4\xB8\x96\xE7\x95\x8C",
       {"\xE4\xBD\xA0\xE5\xA5\xBD\xE4\xB8\x96\xE7\x95\x8C"}},
      {"emoji", "hi \xF0\x9F\x98\x80!", {"hi", " \xF0\x9F\x98\x80!"}},
      {"tab before word is white space", "a\t\tb", {"a", "\t", "\tb"}},
      {"no-break space is white space",
       "a\xC2\xA0\xC2\xA0"
       "1",
       {"a", "\xC2\xA0", "\xC2\xA0", "1"}},
      // U+200B is not White_Space; U+FEFF neither.
      {"zero-width space is punctuation",
       "a\xE2\x80\x8B"
       "b",
       {"a",
        "\xE2\x80\x8B"
        "b"}},
      {"next line is white space",
       "a\xC2\x85\xC2\x85"
       "b",
       {"a", "\xC2\x85",
        "\xC2\x85"
        "b"}},
      {"combining mark continues a word", "cafe\xCC\x81s", {"caf\xC3\xA9s"}},
      {"mark after digit", "1\xCC\x88", {"1", "\xCC\x88"}},
      {"carriage return line feed", "a\r\nb", {"a", "\r\n", "b"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qwen35(c.text), c.pieces) << c.name;
  }
}

// The contraction suffix is matched with Unicode case folding. The last case shows that
// normalization happens before splitting, because the piece holds the normalized letter.
TEST(Qwen35PreTokenizer, ContractionsFoldCaseWithUnicodeRules) {
  // U+017F LONG S folds to s, so it completes a contraction like S does.
  EXPECT_EQ(qwen35("it'\xC5\xBF"), (std::vector<std::string>{"it", "'\xC5\xBF"}));
  EXPECT_EQ(qwen35("IT'S"), (std::vector<std::string>{"IT", "'S"}));
  // U+212A KELVIN SIGN becomes K under NFC; K is no contraction letter.
  EXPECT_EQ(qwen35("a'\xE2\x84\xAA"), (std::vector<std::string>{"a", "'K"}));
}

TEST(Qwen35PreTokenizer, NormalizesToComposedForm) {
  EXPECT_EQ(nfc_normalize("e\xCC\x81"), "\xC3\xA9");
  EXPECT_EQ(nfc_normalize("\xE1\x84\x80\xE1\x85\xA1"), "\xEA\xB0\x80");  // Hangul jamo to GA
  // Compatibility characters stay: NFC is not NFKC.
  EXPECT_EQ(nfc_normalize("\xEF\xAC\x81"), "\xEF\xAC\x81");  // U+FB01 LATIN SMALL LIGATURE FI
  // The string is built with an explicit length of 3 so the NUL byte is part of the input.
  // Normalization must keep it instead of stopping there.
  EXPECT_EQ(nfc_normalize(std::string("a\0b", 3)), std::string("a\0b", 3));
}

// Normalization must pass invalid bytes through untouched, so the joined pieces equal the raw
// input and the expected split matches the GLM-4 one.
TEST(Qwen35PreTokenizer, KeepsEveryByteOfMalformedText) {
  const std::string text = "ab\xFF\xFE cd\xE4\xBD \xC3";
  std::string storage;
  const auto pieces = qwen35_pieces(text, storage);
  std::string joined;
  for (auto piece : pieces) joined += piece;
  EXPECT_EQ(joined, text);
  EXPECT_EQ(as_strings(pieces),
            (std::vector<std::string>{"ab", "\xFF\xFE", " cd", "\xE4\xBD", " ", "\xC3"}));
}

TEST(Qwen35PreTokenizer, HandlesVeryLongRunsOfOneClass) {
  // n = 1 << 20 = 1,048,576. One letter run must be a single piece, and n spaces before "x" split
  // into n − 1 spaces and " x".
  const std::size_t n = 1 << 20;
  const std::string letters(n, 'a');
  EXPECT_EQ(qwen35(letters), std::vector<std::string>{letters});
  const std::string spaces(n, ' ');
  EXPECT_EQ(qwen35(spaces + "x"), (std::vector<std::string>{std::string(n - 1, ' '), " x"}));
  // Long enough to exceed the regular-expression engine's default step limit.
  const std::string many_spaces(16 << 20, ' ');
  // 16 << 20 = 16,777,216 spaces plus "x" must still give exactly two pieces. Only the sizes are
  // compared, so no 16 MiB vectors are built for the comparison.
  const auto long_run = qwen35(many_spaces + "x");
  ASSERT_EQ(long_run.size(), 2u);
  EXPECT_EQ(long_run[0].size(), many_spaces.size() - 1);
  const std::string dots(n, '.');
  EXPECT_EQ(qwen35(dots), std::vector<std::string>{dots});
}

TEST(SplitExpressions, WriteWhiteSpaceAsTheExplicitSet) {
  // Pins the length of the Qwen expression text at 112 characters, so any edit to it breaks this
  // test.
  EXPECT_EQ(kQwen35Expression.size(), 112u);
  for (auto which :
       {SplitExpression::Qwen35, SplitExpression::Glm4, SplitExpression::DeepSeekDigits,
        SplitExpression::DeepSeekCjk, SplitExpression::DeepSeekWords}) {
    // After `engine_expression` rewrites an expression, no `\s` may remain for any of the five
    // expressions, whichever engine then interprets it.
    const std::string engine = engine_expression(expression_text(which));
    EXPECT_EQ(engine.find("\\s"), std::string::npos) << engine;
  }
  // An escaped backslash before s is no \s, and an escaped bracket does not end a class.
  EXPECT_EQ(engine_expression("[\\\\s\\]]\\s"), "[\\\\s\\]]" + engine_expression("\\s"));
  const char32_t white[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,  0x1680,
                            0x2000, 0x2005, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  // `is_white_space` must accept each listed code point and reject the second list, which holds
  // controls and zero-width or joiner characters that look blank.
  for (char32_t c : white) EXPECT_TRUE(is_white_space(c)) << std::hex << static_cast<uint32_t>(c);
  const char32_t not_white[] = {0x08, 0x1C, 0x1F, 0x180E, 0x200B, 0xFEFF, 0x2060, 'a'};
  for (char32_t c : not_white)
    EXPECT_FALSE(is_white_space(c)) << std::hex << static_cast<uint32_t>(c);
}

}  // namespace
}  // namespace parvelin
