// The pieces of every expression kind against an independent implementation of the published
// expressions (the third-party Python `regex` module, look-ahead form, NFC from Python's own
// tables where the kind normalizes).
#include <gtest/gtest.h>

#include <functional>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "engine/tokenizer_pretokenize.h"
#include "engine/tokenizer_test_files.h"
#include "engine/tokenizer_test_text.h"
#include "support/temp_dir.h"

namespace parvelin {
namespace {

using nlohmann::json;
using PieceFunction = std::function<std::vector<std::string>(std::string_view)>;

std::vector<std::string> qwen35(std::string_view text) {
  std::string storage;
  const auto pieces = qwen35_pieces(text, storage);
  return {pieces.begin(), pieces.end()};
}

std::vector<std::string> glm4(std::string_view text) {
  const auto pieces = glm4_pieces(text);
  return {pieces.begin(), pieces.end()};
}

std::vector<std::string> deepseek_v3(std::string_view text) {
  const auto pieces = deepseek_v3_pieces(text);
  return {pieces.begin(), pieces.end()};
}

// Texts the real tokenizers meet and where the kinds differ: code indentation, tabs, double
// spaces, contractions in any case, digits of other scripts, CJK and kana runs, punctuation
// glued to letters, emoji sequences.
const std::vector<std::string>& case_table() {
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

// Pieces of every text by the reference, in the order given; null for a text whose pieces
// depend on the Unicode version.
json reference_pieces(const std::string& kind, const std::vector<std::string>& texts) {
  testing::TempDir dir;
  testing::write_file(dir.path() / "in.json", json(texts).dump());
  const std::string command = "/usr/bin/python3 " +
                              testing::engine_test_file("reference_pieces.py").string() + " " +
                              kind + " " + (dir.path() / "in.json").string() + " " +
                              (dir.path() / "out.json").string();
  if (testing::run_command(command) != 0) {
    ADD_FAILURE() << command;
    return json::array();
  }
  return json::parse(testing::read_file(dir.path() / "out.json"));
}

// Returns how many texts were compared.
std::size_t expect_same_pieces(const std::string& kind, const PieceFunction& ours,
                               const std::vector<std::string>& texts) {
  const json expected = reference_pieces(kind, texts);
  if (expected.size() != texts.size()) {
    ADD_FAILURE() << kind << ": the reference gave " << expected.size() << " results";
    return 0;
  }
  int mismatches = 0;
  std::size_t compared = 0;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (expected[i].is_null()) continue;  // holds a character of a newer Unicode version
    ++compared;
    const auto got = ours(texts[i]);
    const auto theirs = expected[i].get<std::vector<std::string>>();
    if (got != theirs && ++mismatches <= 10) {
      ADD_FAILURE() << kind << " text " << json(texts[i]).dump() << "\n ours   "
                    << json(got).dump() << "\n theirs " << json(theirs).dump();
    }
  }
  std::cout << "[ cross-check ] " << kind << ": "
            << compared - static_cast<std::size_t>(mismatches) << " of " << compared
            << " texts agree (" << texts.size() - compared
            << " left out for newer-Unicode characters)\n";
  EXPECT_EQ(mismatches, 0) << kind << ": of " << compared << " texts";
  return compared;
}

std::vector<std::string> varied_texts(uint32_t seed) {
  std::vector<std::string> texts = case_table();
  for (const auto& text : testing::real_texts()) texts.push_back(text);
  testing::RandomText random(seed, testing::RandomText::kAnyCodePoint);
  for (int i = 0; i < 20000; ++i) texts.push_back(random.next());
  return texts;
}

TEST(Qwen35PiecesCrossCheck, AgreeWithIndependentRegexOnRandomAndRealText) {
  const auto& real = testing::real_texts();
  EXPECT_EQ(expect_same_pieces("qwen35", qwen35, real), real.size());
  std::vector<std::string> texts;
  testing::RandomText random(20261213, testing::RandomText::kAnyCodePoint);
  for (int i = 0; i < 20000; ++i) texts.push_back(random.next());
  EXPECT_GT(expect_same_pieces("qwen35", qwen35, texts), texts.size() * 9 / 10);
}

TEST(PublishedSplitsCrossCheck, Glm4AndDeepSeekV3AgreeWithIndependentRegex) {
  const std::vector<std::string> texts = varied_texts(20261214);
  const std::pair<const char*, PieceFunction> kinds[] = {{"glm4", glm4},
                                                          {"deepseek-v3", deepseek_v3}};
  for (const auto& [kind, ours] : kinds) {
    EXPECT_EQ(expect_same_pieces(kind, ours, case_table()), case_table().size()) << kind;
    EXPECT_GT(expect_same_pieces(kind, ours, texts), texts.size() * 9 / 10) << kind;
  }
}

}  // namespace
}  // namespace parvelin
