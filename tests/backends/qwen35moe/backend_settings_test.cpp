// The Qwen backend's own settings and the host memory reading of the expert placement.
#include <gtest/gtest.h>

#include "backends/qwen35moe/qwen_placement.h"
#include "backends/qwen35moe/qwen_settings.h"

namespace parvelin::qwen35moe {
namespace {

// Builds an overlay that holds only the given pairs, so each read sees those values and the
// defaults for every other key.
settings::SettingsOverlay overlay(std::initializer_list<std::pair<const char*, const char*>> kv) {
  settings::SettingsOverlay o;
  for (const auto& [k, v] : kv) o.insert(k, v);
  return o;
}

// With nothing set: two prefix checkpoints, split and F16 cache on, the split from context 1 and
// groups of eight from 2048.
TEST(QwenSettings, DefaultsFollowTheSplitSetting) {
  auto s = read_qwen_settings(overlay({}));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->prefix_checkpoints, 2u);
  EXPECT_TRUE(s->gqa_split);
  EXPECT_TRUE(s->f16_kv);
  EXPECT_EQ(s->split_min_ctx, 1);
  EXPECT_EQ(s->group8_min_ctx, 2048);

  // Turning only the split off also turns the F16 cache off and lowers the group-8 default to
  // 1024.
  auto off = read_qwen_settings(overlay({{"DORV_QWEN_GQA_SPLIT", "0"}}));
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->gqa_split);
  EXPECT_FALSE(off->f16_kv) << "the F16 cache follows the split when not set";
  EXPECT_EQ(off->group8_min_ctx, 1024);

  // An explicit F16 value, padded with spaces here, overrides the split's choice, and the group-8
  // default goes back to 2048, so that default follows the F16 cache rather than the split.
  auto mixed = read_qwen_settings(
      overlay({{"DORV_QWEN_GQA_SPLIT", "0"}, {"DORV_QWEN_GQA_F16_KV", " 1 "}}));
  ASSERT_TRUE(mixed);
  EXPECT_TRUE(mixed->f16_kv);
  EXPECT_EQ(mixed->group8_min_ctx, 2048);
}

TEST(QwenSettings, AcceptedValuesAreTrimmed) {
  // Spaces, a tab and a leading plus sign around a number are accepted; 262144 is the largest
  // split minimum and 16 the largest checkpoint count.
  auto s = read_qwen_settings(overlay({{"DORV_PREFIX_CHECKPOINTS", " 16 "},
                                       {"DORV_QWEN_GQA_SPLIT_MIN_CTX", "262144"},
                                       {"DORV_QWEN_GQA_GROUP8_MIN_CTX", "\t+64"}}));
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(s->prefix_checkpoints, 16u);
  EXPECT_EQ(s->split_min_ctx, 262144);
  EXPECT_EQ(s->group8_min_ctx, 64);
  // "+0" parses as zero, the low end of the checkpoint range.
  EXPECT_EQ(read_qwen_settings(overlay({{"DORV_PREFIX_CHECKPOINTS", "+0"}}))->prefix_checkpoints,
            0u);
}

// A well-formed integer above 16, even an eleven-digit one, is reported as exceeding 16; a
// negative value, a bare sign, an empty value, trailing characters or a number too long to parse
// get the full range message instead. The flags take only 0 or 1, and every refusal is
// InvalidInput.
TEST(QwenSettings, RefusedValuesNameTheSettingAndItsRange) {
  const std::string checkpoints_range = "DORV_PREFIX_CHECKPOINTS must be an integer from 0 through 16";
  const std::string min_ctx_range =
      "DORV_QWEN_GQA_SPLIT_MIN_CTX must be an integer from 1 through 262144";
  struct Case {
    const char* key;
    const char* value;
    std::string message;
  } cases[] = {
      {"DORV_PREFIX_CHECKPOINTS", "17", "DORV_PREFIX_CHECKPOINTS must not exceed 16"},
      {"DORV_PREFIX_CHECKPOINTS", "99999999999", "DORV_PREFIX_CHECKPOINTS must not exceed 16"},
      {"DORV_PREFIX_CHECKPOINTS", "-1", checkpoints_range},
      {"DORV_PREFIX_CHECKPOINTS", "+", checkpoints_range},
      {"DORV_PREFIX_CHECKPOINTS", "", checkpoints_range},
      {"DORV_PREFIX_CHECKPOINTS", "2x", checkpoints_range},
      {"DORV_PREFIX_CHECKPOINTS", "99999999999999999999999", checkpoints_range},
      {"DORV_QWEN_GQA_SPLIT", "true", "DORV_QWEN_GQA_SPLIT must be 0 or 1"},
      {"DORV_QWEN_GQA_SPLIT", "2", "DORV_QWEN_GQA_SPLIT must be 0 or 1"},
      {"DORV_QWEN_GQA_F16_KV", "", "DORV_QWEN_GQA_F16_KV must be 0 or 1"},
      {"DORV_QWEN_GQA_SPLIT_MIN_CTX", "0", min_ctx_range},
      {"DORV_QWEN_GQA_SPLIT_MIN_CTX", "262145", min_ctx_range},
      {"DORV_QWEN_GQA_SPLIT_MIN_CTX", "1.5", min_ctx_range},
      {"DORV_QWEN_GQA_GROUP8_MIN_CTX", "-4",
       "DORV_QWEN_GQA_GROUP8_MIN_CTX must be an integer from 1 through 262144"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=\"" + c.value + "\"");
    auto s = read_qwen_settings(overlay({{c.key, c.value}}));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message, c.message);
    EXPECT_EQ(s.error().kind, NativeErrorKind::InvalidInput);
  }
}

TEST(QwenPlacement, HostMemoryNeedsBothLinesInKilobytes) {
  // Both MemTotal and MemAvailable must be present in kB. Other lines such as MemFree are ignored,
  // and each figure is multiplied by 1024 to give bytes.
  auto both = host_mem_available("MemTotal:       16384 kB\nMemFree: 1 kB\nMemAvailable: +8192 kB\n");
  ASSERT_TRUE(both);
  EXPECT_EQ(both->total, 16384u * 1024);
  EXPECT_EQ(both->available, 8192u * 1024);
  // Refused: no MemAvailable line, a unit other than kB, a non-numeric figure, a figure whose byte
  // count overflows 64 bits, and empty text.
  for (const char* text : {"MemTotal: 16384 kB\n", "MemTotal: 16 MB\nMemAvailable: 8 kB\n",
                           "MemTotal: x kB\nMemAvailable: 8 kB\n",
                           "MemTotal: 18014398509481984 kB\nMemAvailable: 8 kB\n", ""}) {
    EXPECT_FALSE(host_mem_available(text)) << text;
  }
  // 18014398509481983 kB is 2^54 - 1 kB, or 2^64 - 1024 bytes, which still fits; one more kB makes
  // 2^64 bytes and is refused above.
  EXPECT_TRUE(host_mem_available("MemTotal: 18014398509481983 kB\nMemAvailable: 8 kB\n"));
}

}  // namespace
}  // namespace parvelin::qwen35moe
