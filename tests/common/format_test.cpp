#include "common/format.h"
#include "common/os_error.h"

#include <cerrno>
#include <gtest/gtest.h>

namespace parvelin {
namespace {

TEST(Format, DebugQuoteEscapesQuotesControlsAndKeepsUnicode) {
  struct Case { std::string in, out; };
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"l1\nl2\t\r", "\"l1\\nl2\\t\\r\""},
      {std::string("a\0b", 3), "\"a\\0b\""},
      {"\x01", "\"\\u{1}\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"bad\xff", "\"bad\\u{fffd}\""},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_quote(c.in), c.out) << c.in;
}

TEST(Format, Hex32IsZeroPaddedLowerCase) {
  EXPECT_EQ(hex32(0x47554747), "0x47554747");
  EXPECT_EQ(hex32(0xAB), "0x000000ab");
}

TEST(Format, FloatsPrintShortestWithoutExponent) {
  EXPECT_EQ(display_float(0.1f), "0.1");
  EXPECT_EQ(display_float(1.0f), "1");
  EXPECT_EQ(debug_float(1.0f), "1.0");
  EXPECT_EQ(display_float(1e-7), "0.0000001");
  EXPECT_EQ(display_float(1e20), "100000000000000000000");
  EXPECT_EQ(display_float(-0.5f), "-0.5");
  EXPECT_EQ(fixed(2.0 / 3.0, 2), "0.67");
}

TEST(Format, OsErrorTextCarriesTheNumber) {
  EXPECT_EQ(os_error_text(EIO), "Input/output error (os error 5)");
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace parvelin
