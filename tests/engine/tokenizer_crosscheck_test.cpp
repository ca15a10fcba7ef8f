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

// The pieces are copied into owned strings while storage, which qwen35_pieces is given, is still
// in scope.
std::vector<std::string> qwen35(std::string_view text) {
  std::string storage;
  const auto pieces = qwen35_pieces(text, storage);
  return {pieces.begin(), pieces.end()};
}

// Unlike qwen35_pieces, glm4 and deepseek_v3 take no storage argument.
std::vector<std::string> glm4(std::string_view text) {
  const auto pieces = glm4_pieces(text);
  return {pieces.begin(), pieces.end()};
}

std::vector<std::string> deepseek_v3(std::string_view text) {
  const auto pieces = deepseek_v3_pieces(text);
  return {pieces.begin(), pieces.end()};
}

// Pieces of every text by the reference, in the order given; null for a text whose pieces
// depend on the Unicode version.
json reference_pieces(const std::string& kind, const std::vector<std::string>& texts) {
  // Writes the texts as a JSON array to a temporary directory, runs reference_pieces.py under
  // python3 with the kind and both paths, then reads out.json back.
  testing::TempDir dir;
  testing::write_file(dir.path() / "in.json", json(texts).dump());
  const std::string command =
      "/usr/bin/python3 " + testing::engine_test_file("reference_pieces.py").string() + " " + kind +
      " " + (dir.path() / "in.json").string() + " " + (dir.path() / "out.json").string();
  // A non-zero exit records a failure and returns an empty array, which the caller then sees as a
  // count that does not match the texts.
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
    // Null entries are neither compared nor counted, so compared can fall below texts.size().
    if (expected[i].is_null()) continue;  // holds a character of a newer Unicode version
    ++compared;
    const auto got = ours(texts[i]);
    const auto theirs = expected[i].get<std::vector<std::string>>();
    // Because of the &&, mismatches grows only when the pieces differ; every mismatch is counted,
    // but only the first ten are printed.
    if (got != theirs && ++mismatches <= 10) {
      ADD_FAILURE() << kind << " text " << json(texts[i]).dump() << "\n ours   " << json(got).dump()
                    << "\n theirs " << json(theirs).dump();
    }
  }
  // Prints a summary line: agreeing texts are compared minus mismatches.
  std::cout << "[ cross-check ] " << kind << ": " << compared - static_cast<std::size_t>(mismatches)
            << " of " << compared << " texts agree (" << texts.size() - compared
            << " left out for newer-Unicode characters)\n";
  EXPECT_EQ(mismatches, 0) << kind << ": of " << compared << " texts";
  return compared;
}

// The fixed pre-tokenizer cases, then the real texts, then 20000 random texts over any code point,
// all from the given seed.
std::vector<std::string> varied_texts(uint32_t seed) {
  std::vector<std::string> texts = testing::pre_tokenizer_cases();
  for (const auto& text : testing::real_texts()) texts.push_back(text);
  testing::RandomText random(seed, testing::RandomText::kAnyCodePoint);
  for (int i = 0; i < 20000; ++i) texts.push_back(random.next());
  return texts;
}

TEST(Qwen35PiecesCrossCheck, AgreeWithIndependentRegexOnRandomAndRealText) {
  const auto& real = testing::real_texts();
  // Every real text must be compared, meaning the reference returns no null for any of them.
  EXPECT_EQ(expect_same_pieces("qwen35", qwen35, real), real.size());
  std::vector<std::string> texts;
  testing::RandomText random(20261213, testing::RandomText::kAnyCodePoint);
  for (int i = 0; i < 20000; ++i) texts.push_back(random.next());
  // With 20000 random texts, more than 18000 must be comparable; any mismatch still fails inside
  // expect_same_pieces.
  EXPECT_GT(expect_same_pieces("qwen35", qwen35, texts), texts.size() * 9 / 10);
}

TEST(PublishedSplitsCrossCheck, Glm4AndDeepSeekV3AgreeWithIndependentRegex) {
  const std::vector<std::string> texts = varied_texts(20261214);
  const std::pair<const char*, PieceFunction> kinds[] = {{"glm4", glm4},
                                                         {"deepseek-v3", deepseek_v3}};
  // For each kind, every fixed case must be compared, then more than nine tenths of the varied
  // texts.
  for (const auto& [kind, ours] : kinds) {
    EXPECT_EQ(expect_same_pieces(kind, ours, testing::pre_tokenizer_cases()),
              testing::pre_tokenizer_cases().size())
        << kind;
    EXPECT_GT(expect_same_pieces(kind, ours, texts), texts.size() * 9 / 10) << kind;
  }
}

}  // namespace
}  // namespace parvelin
