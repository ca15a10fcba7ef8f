// The Qwen35 pieces against an independent implementation of the same expression (the
// third-party Python `regex` module, look-ahead form, NFC from Python's own tables).
#include <gtest/gtest.h>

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

TEST(Qwen35PiecesCrossCheck, AgreeWithIndependentRegexOnRandomAndRealText) {
  std::vector<std::string> texts = testing::real_texts();
  testing::RandomText random(20261213, testing::RandomText::kAnyCodePoint);
  for (int i = 0; i < 20000; ++i) texts.push_back(random.next());

  testing::TempDir dir;
  testing::write_file(dir.path() / "in.json", json(texts).dump());
  const std::string command =
      "/usr/bin/python3 " + testing::engine_test_file("qwen35_reference_pieces.py").string() + " " +
      (dir.path() / "in.json").string() + " " + (dir.path() / "out.json").string();
  ASSERT_EQ(testing::run_command(command), 0) << command;
  const json expected = json::parse(testing::read_file(dir.path() / "out.json"));
  ASSERT_EQ(expected.size(), texts.size());

  int mismatches = 0;
  std::size_t compared = 0;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (expected[i].is_null()) continue;  // holds a character of a newer Unicode version
    ++compared;
    std::string storage;
    const auto got = qwen35_pieces(texts[i], storage);
    const std::vector<std::string> ours(got.begin(), got.end());
    const auto theirs = expected[i].get<std::vector<std::string>>();
    if (ours != theirs && ++mismatches <= 10) {
      ADD_FAILURE() << "text " << json(texts[i]).dump() << "\n ours   " << json(ours).dump()
                    << "\n theirs " << json(theirs).dump();
    }
  }
  std::cout << "[ cross-check ] " << compared - static_cast<std::size_t>(mismatches) << " of "
            << compared << " texts agree (" << texts.size() - compared
            << " left out for newer-Unicode characters)\n";
  EXPECT_EQ(mismatches, 0) << "of " << compared << " texts";
  EXPECT_GT(compared, texts.size() * 9 / 10);
  for (std::size_t i = 0; i < testing::real_texts().size(); ++i)
    EXPECT_FALSE(expected[i].is_null());
}

}  // namespace
}  // namespace parvelin
