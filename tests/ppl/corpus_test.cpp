#include "ppl/corpus.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace parvelin::ppl {
namespace {

std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    lines.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

TEST(BuiltinCorpus, IsFourCopiesOfOneBlockLessTheLastTwoBytes) {
  std::string_view text = builtin_corpus();
  ASSERT_EQ(text.size(), 132166u);
  std::string_view block = text.substr(0, 33042);
  for (size_t copy = 1; copy < 3; ++copy) EXPECT_EQ(text.substr(copy * 33042, 33042), block);
  EXPECT_EQ(text.substr(3 * 33042), block.substr(0, 33040));
  EXPECT_TRUE(block.ends_with("\n\n\n"));
  EXPECT_TRUE(text.ends_with(".\n"));
}

TEST(BuiltinCorpus, IsPlainWrappedAsciiWithEighteenHeadedArticlesPerBlock) {
  std::string_view text = builtin_corpus();
  EXPECT_TRUE(std::all_of(text.begin(), text.end(),
                          [](char c) { return c == '\n' || (c >= 0x20 && c < 0x7f); }));
  auto lines = lines_of(text);
  EXPECT_EQ(lines.size(), 2314u);
  size_t headings = 0;
  for (const auto& line : lines) {
    EXPECT_LE(line.size(), 81u) << line;
    EXPECT_FALSE(!line.empty() && line.back() == ' ') << line;
    if (line.starts_with("= ")) {
      ++headings;
      EXPECT_TRUE(line.ends_with(" =")) << line;
      EXPECT_GE(line.size(), 18u) << line;
      EXPECT_LE(line.size(), 36u) << line;
    }
  }
  EXPECT_EQ(headings, 72u);
}

}  // namespace
}  // namespace parvelin::ppl
