/*
 * Builds the tokenizer test texts. `RandomText::next` draws a length, then appends that many
 * items, each from a category chosen uniformly by `append_one`. The draws come from one seeded
 * `std::mt19937`, so a seed always yields the same sequence of texts. `real_texts` and
 * `pre_tokenizer_cases` are fixed lists built once, on their first call.
 */
#include "engine/tokenizer_test_text.h"

#include "engine/tokenizer_utf8.h"

namespace parvelin::testing {

std::string RandomText::next(int max_chars) {
  std::string text;
  // The length counts items, not characters. Some items add several code points (up to four
  // spaces, or an apostrophe and a letter), so `max_chars` does not bound the bytes or code
  // points.
  const int length = pick(1, max_chars);
  for (int i = 0; i < length; ++i) append_one(text);
  return text;
}

// Both bounds are inclusive. A fresh distribution is made on each call, but every call draws from
// the shared `rng_`.
int RandomText::pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

char32_t RandomText::from(std::u32string_view options) {
  // `options` must not be empty, or the upper bound falls below zero.
  return options[static_cast<std::size_t>(pick(0, static_cast<int>(options.size()) - 1))];
}

void RandomText::append_one(std::string& text) {
  static constexpr std::u32string_view kWhite =
      U"\t\n\v\f\r \u0085\u00A0\u1680\u2000\u2007\u200A\u2028\u2029\u202F\u205F\u3000";
  static constexpr std::u32string_view kNearWhite = U"\u200B\uFEFF\u180E\u2060\u001C\u0008";
  static constexpr std::u32string_view kPunct = U"'.,;:!?\"()[]{}<>-_/\\@#$%^&*+=~`|";
  static constexpr std::u32string_view kContraction = U"sStTrReEvVmMlLdD\u017Fk";
  // `kAssignedOnly` draws from categories 0–11. `kAnyCodePoint` adds 12 for an arbitrary code
  // point above ASCII in the BMP and 13 (the default) for one above it.
  switch (pick(0, range_ == kAnyCodePoint ? 13 : 11)) {
    case 0:
      utf8_append(text, static_cast<char32_t>(pick('a', 'z')));
      break;
    case 1:
      utf8_append(text, static_cast<char32_t>(pick('A', 'Z')));
      break;
    case 2:
      utf8_append(text, static_cast<char32_t>(pick('0', '9')));
      break;
    case 3:
      // A run of one to four ASCII spaces, the common case around which the white-space rules
      // differ.
      text += std::string(static_cast<std::size_t>(pick(1, 4)), ' ');
      break;
    case 4:
      utf8_append(text, from(kWhite));
      break;
    case 5:
      utf8_append(text, from(kNearWhite));
      break;
    case 6:
      utf8_append(text, from(kPunct));
      break;
    case 7:
      // An apostrophe followed by a letter that may complete a contraction in either case. The
      // long s folds to s, and k is there as a letter that completes none.
      text += '\'';
      utf8_append(text, from(kContraction));
      break;
    case 8:
      utf8_append(text, static_cast<char32_t>(pick(0x300, 0x36F)));
      break;  // marks
    case 9:
      utf8_append(text, static_cast<char32_t>(pick(0x4E00, 0x9FFF)));
      break;  // CJK
    case 10:
      utf8_append(text, static_cast<char32_t>(pick(0x1F300, 0x1F64F)));
      break;  // emoji
    case 11:
      utf8_append(text, static_cast<char32_t>(pick(0x1100, 0x1112)));
      break;  // jamo
    case 12:
      append_any(text, 0x80, 0xFFFF);
      break;
    default:
      append_any(text, 0x10000, 0x10FFFF);
      break;
  }
}

// Any scalar value: surrogates are moved to the start of the private use area.
void RandomText::append_any(std::string& text, int lo, int hi) {
  int code = pick(lo, hi);
  // Example: a draw of 0xD900 becomes 0xE000. This keeps the output valid UTF-8, at the cost of
  // making 0xE000 a little more likely.
  if (code >= 0xD800 && code <= 0xDFFF) code = 0xE000;
  utf8_append(text, static_cast<char32_t>(code));
}

const std::vector<std::string>& real_texts() {
  // A function-local static, built once on first use and returned by reference afterwards.
  static const std::vector<std::string> texts = {
      "The quick brown fox jumps over the lazy dog. It's 2024; we'll see what they've done.",
      "    def main():\n        return {\"key\": [1, 2, 3]}  # comment\n\n\n",
      "Ünïcödé façade naïve café coöperate — “quoted” ‘text’ …",
      "Größe, Straße, ÆØÅ æøå, Ελληνικά κείμενα, Русский текст, עברית, العربية",
      "日本語の文章です。中文文本，包括标点符号！한국어 텍스트입니다.",
      "Emoji: 😀👍🏽👨‍👩‍👧‍👦 🇩🇪 ❤️ and flags 🏳️‍🌈",
      "Numbers: 3.14159, 1,000,000, ١٢٣٤ ٥٦, ⅓ ½ ², Ⅻ, 一二三",
      "Tabs\tand\t\ttabs, CRLF\r\nlines\r\n\r\nend   ",
      "हिन्दी में पाठ, தமிழ் உரை, ภาษาไทย, ქართული",
      "e\u0301 vs \u00e9, A\u030a vs \u00c5, \u1100\u1161 jamo",
      "I'M SHOUTING, YOU'RE LISTENING, THEY'LL KNOW, WE'D GO, SHE'S HERE",
      "x = a+b*c; if (x >= 10) { y++; } // done\n\tcall(f, g);",
      "\u3000full width space\u3000\uff21\uff22\uff23 \uff11\uff12",
      "zero\u200bwidth\ufeffbom\u2060joiner",
  };
  return texts;
}

// Texts the real tokenizers meet and where the kinds differ: code indentation, tabs, double
// spaces, contractions in any case, digits of other scripts, CJK and kana runs, punctuation
// glued to letters, emoji sequences.
const std::vector<std::string>& pre_tokenizer_cases() {
  // Built once like `real_texts`. Adjacent literals are split so that a hex escape does not
  // swallow the text after it.
  static const std::vector<std::string> cases = {
      "def f(x):\n    if x:\n        return x  # two\n\n    pass\n",
      "\tindented\n\t\ttwice\n  \tmixed\t  \n",
      "word  word   word    .  ,",
      "  leading and trailing  ",
      "it's IT'S It'S we'LL they'Re I'd YOU'VE i'M don't 'twas ''s",
      "19681123 2024-12-14 3.14159 1,000,000 007",
      "\xD9\xA1\xD9\xA2\xD9\xA3\xD9\xA4 \xE0\xA5\xA7\xE0\xA5\xA8\xE0\xA5\xA9\xE0\xA5\xAA "
      "\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x93\xEF\xBC\x94 \xE2\x85\xA2\xE2\x85\xA3 \xC2\xB2\xC2\xBD",
      "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE\xE3\x81\xB2\xE3\x82\x89\xE3\x81\x8C\xE3"
      "\x81\xAA\xE3\x82\xAB\xE3\x82\xBF\xE3\x82\xAB\xE3\x83\x8A\xE3\x83\xBC\xE3\x80\x82" "abc\xE4"
      "\xB8\xAD\xE6\x96\x87" "123\xE9\xBE\xA5\xE9\xBE\xA6",
      "\xEA\xB0\x80\xEB\x82\x98\xEB\x8B\xA4 \xED\x95\x9C\xEA\xB5\xAD\xEC\x96\xB4",
      "x.y a,b (c) [d] {e} \"f\" 'g' $h @i #j _k ~l `m` <n> \\o /p -q +r =s !t ?u",
      ".NET, Node.js, e.g., U.S.A., C++, C#, ...and --flag=on",
      "\xC2\xBFQu\xC3\xA9? \xC2\xA1Ol\xC3\xA9! \xE2\x80\x9C""quoted\xE2\x80\x9D \xE2\x80\x94" "dash",
      "\xF0\x9F\x98\x80 \xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91"
      "\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7 \xF0\x9F\x87\xA9\xF0\x9F\x87\xAA \xE2\x9D\xA4\xEF\xB8\x8F"
      "ok\xF0\x9F\x98\x80ok",
      "line\r\nline\r\n\r\n  \nend\n\n\n",
      "caf\x65\xCC\x81 \xCC\x81x na\xC3\xAFve",
      "a\xC2\xA0\xC2\xA0" "b\xE3\x80\x80\xE3\x80\x80" "c\xC2\x85\xC2\x85" "d\xE2\x80\x8B\xEF\xBB\xBF" "e",
  };
  return cases;
}

}  // namespace parvelin::testing
