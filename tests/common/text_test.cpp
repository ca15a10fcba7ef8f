#include "common/text.h"

#include <gtest/gtest.h>

#include <string>

namespace parvelin {
namespace {

TEST(WhiteSpace, IsExactlyTheUnicodeWhiteSpaceSet) {
  for (char32_t c : {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x200A, 0x2028,
                     0x2029, 0x202F, 0x205F, 0x3000}) {
    EXPECT_TRUE(is_white_space(c)) << std::hex << static_cast<uint32_t>(c);
  }
  for (char32_t c : {0x08, 0x0E, 0x1F, 0x200B, 0x180E, 0xFEFF, 0x205E, 0x3001}) {
    EXPECT_FALSE(is_white_space(c)) << std::hex << static_cast<uint32_t>(c);
  }
}

TEST(Trim, RemovesWhiteSpaceAtBothEndsButNeverInvalidBytes) {
  struct Case {
    std::string text, trimmed, start, end;
  };
  const Case cases[] = {
      {"\xc2\xa0 a b\xe3\x80\x80\t", "a b", "a b\xe3\x80\x80\t", "\xc2\xa0 a b"},
      {" \t\n", "", "", ""},
      {"", "", "", ""},
      {" \xe3\x80 ", "\xe3\x80", "\xe3\x80 ", " \xe3\x80"},  // a cut sequence is not white space
      {"\xff x", "\xff x", "\xff x", "\xff x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(trim(c.text), c.trimmed);
    EXPECT_EQ(trim_start(c.text), c.start);
    EXPECT_EQ(trim_end(c.text), c.end);
  }
}

TEST(Utf8, ValidationRefusesOverlongSurrogateAndCutSequences) {
  EXPECT_TRUE(is_valid_utf8("a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"));
  for (std::string bad : {"\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x82", "\x80"}) {
    EXPECT_FALSE(is_valid_utf8(bad));
  }
}

TEST(LossyUtf8, ReplacesEachMaximalSubpartAndCanHoldACutTail) {
  EXPECT_EQ(lossy_utf8("\xC3\xA9 ok"), "\xC3\xA9 ok");
  EXPECT_EQ(lossy_utf8("cut \xE2\x82"), "cut \xEF\xBF\xBD");
  EXPECT_EQ(lossy_utf8("\xE2\x82x"), "\xEF\xBF\xBDx");
  size_t tail = 9;
  EXPECT_EQ(lossy_utf8("ok \xF0\x9F\x98", &tail), "ok ");
  EXPECT_EQ(tail, 3u);
  EXPECT_EQ(lossy_utf8("\xFF", &tail), "\xEF\xBF\xBD");
  EXPECT_EQ(tail, 0u);
}

}  // namespace
}  // namespace parvelin
