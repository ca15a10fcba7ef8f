// A metadata value read as the field it sets: every integer kind whose value fits the field, an
// f32 from f32 or f64 within range, and for anything else the refusal naming the key and what it
// holds. One table of stored kinds by field, and the flat handle reading through the same rules.
#include "storage/metadata_read.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "common/format.h"
#include "storage/gguf_ctx.h"
#include "storage/gguf_ctx_metadata.h"
#include "support/synthetic_image.h"
#include "support/temp_dir.h"

namespace parvelin {
namespace {

// Picks which metadata reader read_as calls.
enum class Field { U32, U64, F32, Flag };

// The value read, as text, or the refusal.
std::string read_as(Field field, const MetadataValue& stored) {
  // A fixed key "k", so every refusal below starts with "k is stored as".
  const std::string key = "k";
  switch (field) {
    case Field::U32: {
      auto v = metadata_u32(key, stored);
      // Success and refusal both become text, so one table can hold read values and error messages
      // together.
      return v ? std::to_string(*v) : v.error().message();
    }
    case Field::U64: {
      auto v = metadata_u64(key, stored);
      return v ? std::to_string(*v) : v.error().message();
    }
    case Field::F32: {
      auto v = metadata_f32(key, stored);
      return v ? display_float(*v) : v.error().message();
    }
    case Field::Flag: {
      auto v = metadata_flag(key, stored);
      return v ? (*v ? "true" : "false") : v.error().message();
    }
  }
  // Reached only for a value outside the four enumerators.
  return "";
}

struct Case {
  Field field;
  MetadataValue stored;
  std::string read;
};

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kFloatMax = std::numeric_limits<float>::max();
const std::string kU32Range = "; expected an integer from 0 to 4294967295";

// U32 takes any integer kind within 0..4294967295, e.g. i64 4294967296 is refused. U64 takes any
// non-negative integer. F32 takes f32, or f64 within ±FLT_MAX, and lets infinity and NaN through.
// Flag takes a bool or any integer, nonzero meaning true. Skipped and every array kind are named
// "an array".
TEST(MetadataRead, EachKindReadsAsTheFieldOrIsRefusedNamingTheKeyAndWhatItHolds) {
  const Case cases[] = {
      {Field::U32, uint32_t{7}, "7"},
      {Field::U32, int32_t{16}, "16"},
      {Field::U32, uint64_t{UINT32_MAX}, "4294967295"},
      {Field::U32, int64_t{6}, "6"},
      {Field::U32, int32_t{-1}, "k is stored as i32 -1" + kU32Range},
      {Field::U32, uint64_t{1} << 33, "k is stored as u64 8589934592" + kU32Range},
      {Field::U32, int64_t{UINT32_MAX} + 1, "k is stored as i64 4294967296" + kU32Range},
      {Field::U32, 6.0f, "k is stored as f32 6; expected an integer"},
      {Field::U32, 6.0, "k is stored as f64 6; expected an integer"},
      {Field::U32, true, "k is stored as a bool; expected an integer"},
      {Field::U32, std::string("6"), "k is stored as a string; expected an integer"},
      {Field::U32, I32Array{6}, "k is stored as an array; expected an integer"},
      {Field::U32, StringArray{"6"}, "k is stored as an array; expected an integer"},
      {Field::U32, Skipped{}, "k is stored as an array; expected an integer"},
      {Field::U64, uint32_t{7}, "7"},
      {Field::U64, uint64_t{UINT64_MAX}, "18446744073709551615"},
      {Field::U64, int64_t{INT64_MAX}, "9223372036854775807"},
      {Field::U64, int64_t{-5},
       "k is stored as i64 -5; expected an integer from 0 to 18446744073709551615"},
      {Field::F32, 1e-5f, "0.00001"},
      {Field::F32, 1e-5, "0.00001"},
      {Field::F32, -kFloatMax, display_float(-std::numeric_limits<float>::max())},
      {Field::F32, 1e300, "k is stored as f64 1e+300; expected a value within the f32 range"},
      {Field::F32, -1e39, "k is stored as f64 -1e+39; expected a value within the f32 range"},
      // Not numbers the field can hold, but values the families' finite checks name.
      {Field::F32, kInf, "inf"},
      {Field::F32, std::nan(""), "NaN"},
      {Field::F32, uint32_t{10000}, "k is stored as u32 10000; expected an f32"},
      {Field::F32, int64_t{-3}, "k is stored as i64 -3; expected an f32"},
      {Field::F32, std::string("1e-5"), "k is stored as a string; expected an f32"},
      {Field::Flag, false, "false"},
      {Field::Flag, uint32_t{0}, "false"},
      {Field::Flag, int32_t{-1}, "true"},
      {Field::Flag, uint64_t{2}, "true"},
      {Field::Flag, 1.0f, "k is stored as f32 1; expected a bool or an integer"},
      {Field::Flag, std::string("true"), "k is stored as a string; expected a bool or an integer"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read_as(c.field, c.stored), c.read)
        << "field " << static_cast<int>(c.field) << ", stored " << stored_value_text(c.stored);
  }
}

// Each element must fit i32, whatever its element type. A refusal names the first bad index, as in
// k[2], and an empty array reads as an empty list.
TEST(MetadataRead, AListReadsFromAnIntegerArrayOfAnyElementKindWhoseValuesFit) {
  const std::vector<int32_t> ratios = {0, 0, 4, 128};
  const std::string kI32Range = "; expected an integer from -2147483648 to 2147483647";
  const std::pair<MetadataValue, std::string> refused[] = {
      {IntegerArray(std::vector<uint32_t>{0, 4, 2147483648u}),
       "k[2] is stored as u32 2147483648" + kI32Range},
      {IntegerArray(std::vector<int64_t>{-2147483649ll}),
       "k[0] is stored as i64 -2147483649" + kI32Range},
      {IntegerArray(std::vector<uint64_t>{UINT64_MAX}),
       "k[0] is stored as u64 18446744073709551615" + kI32Range},
      {uint32_t{4}, "k is stored as u32 4; expected an array of integers"},
      {std::string("0,0,4,128"), "k is stored as a string; expected an array of integers"},
      {StringArray{"4"}, "k is stored as an array; expected an array of integers"},
      {Skipped{}, "k is stored as an array; expected an array of integers"},
  };
  const std::pair<MetadataValue, std::vector<int32_t>> read[] = {
      {I32Array{0, 0, 4, 128}, ratios},
      {IntegerArray(std::vector<uint8_t>{0, 0, 4, 128}), ratios},
      {IntegerArray(std::vector<int8_t>{0, -1, 4, -128}), {0, -1, 4, -128}},
      {IntegerArray(std::vector<uint16_t>{0, 0, 4, 128}), ratios},
      {IntegerArray(std::vector<int16_t>{0, 0, 4, 128}), ratios},
      {IntegerArray(std::vector<uint32_t>{0, 0, 4, 128}), ratios},
      {IntegerArray(std::vector<uint64_t>{0, 0, 4, 128}), ratios},
      {IntegerArray(std::vector<int64_t>{0, 0, 4, 128}), ratios},
      {IntegerArray(std::vector<uint16_t>{}), {}},
  };
  for (const auto& [stored, expected] : read) {
    auto list = metadata_i32_list("k", stored);
    ASSERT_TRUE(list) << list.error().message();
    EXPECT_EQ(*list, expected);
  }
  for (const auto& [stored, message] : refused) {
    auto list = metadata_i32_list("k", stored);
    ASSERT_FALSE(list) << message;
    EXPECT_EQ(list.error().message(), message);
  }
}

// The handle's getters follow the same rules. i32 16 reads as u32, i64 -1 is refused as u64 but
// reads as a true flag, and f64 0.25 reads as f32. gguf_ctx_metadata exposes the stored value so
// the refusal text can be produced.
TEST(MetadataRead, TheFlatHandleReadsEveryKindThroughTheSameRules) {
  testing::SyntheticImage image;
  image.add_i32("i32", 16).add_i64("i64", -1).add_f64("f64", 0.25).add_string("text", "6");
  testing::TempDir dir;
  const std::string path = image.write((dir.path() / "kinds.gguf").string());
  GgufContext* ctx = gguf_ctx_open(path.c_str());
  ASSERT_NE(ctx, nullptr);
  uint32_t u32 = 0;
  uint64_t u64 = 0;
  float f32 = 0;
  bool flag = false;
  EXPECT_TRUE(gguf_ctx_try_get_u32(ctx, "i32", &u32));
  EXPECT_EQ(u32, 16u);
  // -1 is below zero, so it has no u64 value. The flag reader treats the same value as nonzero.
  EXPECT_FALSE(gguf_ctx_try_get_u64(ctx, "i64", &u64));
  EXPECT_TRUE(gguf_ctx_try_get_bool(ctx, "i64", &flag));
  EXPECT_TRUE(flag);
  EXPECT_TRUE(gguf_ctx_try_get_f32(ctx, "f64", &f32));
  EXPECT_EQ(f32, 0.25f);
  EXPECT_FALSE(gguf_ctx_try_get_u32(ctx, "text", &u32));
  ASSERT_NE(gguf_ctx_metadata(ctx, "text"), nullptr);
  EXPECT_EQ(metadata_u32("text", *gguf_ctx_metadata(ctx, "text")).error().message(),
            "text is stored as a string; expected an integer");
  EXPECT_EQ(gguf_ctx_metadata(ctx, "absent"), nullptr);
  EXPECT_EQ(gguf_ctx_metadata(nullptr, "text"), nullptr);
  gguf_ctx_free(ctx);
}

}  // namespace
}  // namespace parvelin
