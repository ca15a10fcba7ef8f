#include "settings/setting_value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>

#include "settings/settings_overlay.h"

namespace parvelin::settings {
namespace {

TEST(SettingValue, IntegersReadOnlyInTheirStrictForm) {
  struct Case {
    std::string text;
    std::optional<int64_t> value;
  };
  const Case cases[] = {
      {"8192", 8192},
      {" \t8192\n ", 8192},
      {"\xc2\xa0"
       "7\xe3\x80\x80",
       7},  // no-break space, ideographic space
      {"+0", 0},
      {"-0", 0},
      {"-12", -12},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"", std::nullopt},
      {"  ", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-5", std::nullopt},
      {"1 2", std::nullopt},
      {"8k", std::nullopt},
      {"0x10", std::nullopt},
      {"1.0", std::nullopt},
      {"\xff"
       "1",
       std::nullopt},
      {"\xef\xbc\x91", std::nullopt},  // a full-width digit is not an ASCII digit
  };
  for (const auto& c : cases) EXPECT_EQ(parse_setting_i64(c.text), c.value) << c.text;
}

TEST(SettingValue, FloatsReadDecimalFormsAndSpecialWords) {
  struct Case {
    std::string text;
    std::optional<float> value;
  };
  const Case cases[] = {
      {"1", 1.0f},
      {"0.25", 0.25f},
      {".5", 0.5f},
      {"2.", 2.0f},
      {"1e-3", 1e-3f},
      {"1E+2", 100.0f},
      {" -0.3 ", -0.3f},
      {"+4", 4.0f},
      {"inf", INFINITY},
      {"-Infinity", -INFINITY},
      {"1e50", INFINITY},
      {"1e-60", 0.0f},
      {"abc", std::nullopt},
      {"", std::nullopt},
      {".", std::nullopt},
      {"e5", std::nullopt},
      {"1e", std::nullopt},
      {"1e+", std::nullopt},
      {"0x1p3", std::nullopt},
      {"infin", std::nullopt},
      {"1,5", std::nullopt},
      {"nan(1)", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_setting_f32(c.text), c.value) << c.text;
  auto nan = parse_setting_f32(" NaN ");
  ASSERT_TRUE(nan.has_value());
  EXPECT_TRUE(std::isnan(*nan));
}

TEST(SettingValue, Utf8ValidationRefusesMalformedSequences) {
  EXPECT_TRUE(is_valid_utf8("plain caf\xc3\xa9 \xf0\x9f\x98\x80"));
  for (std::string bad :
       {"\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xc3", "\x80", "\xff"}) {
    EXPECT_FALSE(is_valid_utf8(bad)) << testing::PrintToString(bad);
  }
}

TEST(SettingsOverlay, ValuesWithNulAreDroppedAndNamesReplaced) {
  SettingsOverlay overlay;
  EXPECT_TRUE(overlay.insert("DORV_A", "1"));
  EXPECT_FALSE(overlay.insert("DORV_A", std::string("2\0", 2)));
  EXPECT_EQ(overlay.get("DORV_A"), "1");
  EXPECT_FALSE(overlay.insert("DORV_B", std::string("\0", 1)));
  EXPECT_EQ(overlay.find_c("DORV_B"), nullptr);
  EXPECT_TRUE(overlay.insert("DORV_A", "3"));
  EXPECT_EQ(overlay.get("DORV_A"), "3");
  EXPECT_EQ(overlay.size(), 1u);
  EXPECT_EQ(overlay_get_i64(overlay, "DORV_A"), 3);
  EXPECT_EQ(overlay_get_i64(overlay, "DORV_B"), std::nullopt);
}

}  // namespace
}  // namespace parvelin::settings
