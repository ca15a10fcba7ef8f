// GgufFile::parse over hand-made bytes and over images from the synthetic writer.
#include <gtest/gtest.h>

#include "storage/gguf_file.h"
#include "support/byte_writer.h"
#include "support/metadata_forms.h"
#include "support/synthetic_image.h"

namespace parvelin {
namespace {

using testing::add_integer_array;
using testing::add_nested_array;
using testing::ByteWriter;
using testing::GgufWire;
using testing::SyntheticImage;

// The header is the magic (the bytes "GGUF" read as a little-endian u32), the version, then the
// tensor and kv counts as signed 64-bit values, 24 bytes in all.
ByteWriter header(uint32_t version, int64_t tensors, int64_t kvs) {
  ByteWriter w;
  w.u32(0x46554747).u32(version).i64(tensors).i64(kvs);
  return w;
}

std::string parse_error(std::span<const uint8_t> bytes) {
  auto parsed = GgufFile::parse(bytes);
  // Success maps to "<parsed>", so one string comparison checks both accepted and refused inputs.
  return parsed ? "<parsed>" : parsed.error().message();
}

std::string parse_error(SyntheticImage& image) { return parse_error(image.build()); }

struct ErrorCase {
  const char* what;
  std::vector<uint8_t> bytes;
  std::string message;
};

// The cases follow the order in which the parser checks. "tensor limit first" breaks both limits
// but names only the tensor count, and "magic only" passes the magic but cuts the version short.
TEST(GgufHeaderTest, DamagedHeadersFailWithTheirFixedTextInCheckOrder) {
  ByteWriter one_kv = header(3, 0, 1);
  one_kv.str("k").u32(13);
  ByteWriter bad_utf8 = header(3, 0, 1);
  // A two-byte key, 0xC3 followed by 0x28: a lead byte without a valid continuation byte.
  bad_utf8.u64(2).u8(0xC3).u8(0x28);
  ByteWriter long_key = header(3, 0, 1);
  // Only the length is written. It is refused for going over 1 MiB before any key bytes are read,
  // so the error is the limit, not end of file.
  long_key.u64((1ull << 20) + 1);
  ByteWriter huge_len = header(3, 0, 1);
  // ~0 - 4 is 18446744073709551611. The length check has to reject it without sizing a buffer from
  // it.
  huge_len.u64(~0ull - 4);
  const ErrorCase cases[] = {
      {"three bytes", {'G', 'G', 'U'}, "gguf: unexpected end of file"},
      {"empty", {}, "gguf: unexpected end of file"},
      {"GGUG", {'G', 'G', 'U', 'G', 3, 0, 0, 0}, "gguf: bad magic 0x47554747"},
      {"magic only", {'G', 'G', 'U', 'F', 3, 0}, "gguf: unexpected end of file"},
      {"version 1", header(1, 0, 0).take(), "gguf: unsupported version 1"},
      {"version 4", header(4, 0, 0).take(), "gguf: unsupported version 4"},
      {"short counts",
       {'G', 'G', 'U', 'F', 3, 0, 0, 0, 0, 0, 0, 0},
       "gguf: unexpected end of file"},
      {"negative tensors", header(3, -1, -1).take(), "gguf: negative tensor count"},
      {"negative kvs", header(3, 0, -1).take(), "gguf: negative kv count"},
      {"tensor limit first", header(3, 16'000'001, 1'000'001).take(),
       "gguf: tensor count 16000001 exceeds safety limit 16000000"},
      {"kv limit", header(3, 0, 1'000'001).take(),
       "gguf: kv count 1000001 exceeds safety limit 1000000"},
      {"kv missing", header(3, 0, 1).take(), "gguf: unexpected end of file"},
      {"unknown kv type", one_kv.take(), "gguf: unknown kv type 13"},
      {"non utf8 key", bad_utf8.take(), "gguf: non-utf8 string in the key of metadata entry 0"},
      {"key over 1 MiB", long_key.take(), "gguf: string length 1048577 exceeds 1 MiB"},
      {"huge string length", huge_len.take(),
       "gguf: string length 18446744073709551611 exceeds 1 MiB"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.bytes), c.message) << c.what;
}

// A string that is not UTF-8 names where it sits: the token's index in a string array, the key
// of a string value, the position of a key or a tensor name that cannot name itself.
TEST(GgufHeaderTest, NonUtf8StringsNameTheKeyIndexOrTensorTheySitIn) {
  ByteWriter second_key = header(3, 0, 2);
  // The first entry is "a" of wire type 4 (u32) with value 1. The second key has length 1 and the
  // single byte 0xFF.
  second_key.str("a").u32(4).u32(1).u64(1).u8(0xFF);
  ByteWriter value = header(3, 0, 1);
  value.str("general.name").u32(8).u64(2).u8(0xC3).u8(0x28);
  ByteWriter token = header(3, 0, 1);
  // A string array (type 9, elements of type 8) with three entries, "a", "é" and a lone 0x80. Only
  // the third is invalid, so index 2 is named.
  token.str("tokenizer.ggml.tokens").u32(9).u32(8).u64(3).str("a").str("\xC3\xA9").u64(1).u8(0x80);
  ByteWriter tensor = header(3, 1, 0);
  // One tensor whose one-byte name is 0xFF. The name cannot be printed, so the error gives the
  // tensor's position instead.
  tensor.u64(1).u8(0xFF);
  const ErrorCase cases[] = {
      {"second key", second_key.take(), "gguf: non-utf8 string in the key of metadata entry 1"},
      {"string value", value.take(), "gguf: non-utf8 string in general.name"},
      {"third token", token.take(), "gguf: non-utf8 string in tokenizer.ggml.tokens[2]"},
      {"tensor name", tensor.take(), "gguf: non-utf8 string in the name of tensor 0"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.bytes), c.message) << c.what;
}

// A single kv "a" of type 9 (array) with the given element type and count, followed by `trailing`
// zero bytes. Those bytes are all the file has left for the elements.
std::vector<uint8_t> with_array(uint32_t elem, uint64_t count, size_t trailing) {
  ByteWriter w = header(3, 0, 1);
  w.str("a").u32(9).u32(elem).u64(count);
  for (size_t i = 0; i < trailing; ++i) w.u8(0);
  return w.take();
}

// An array of arrays: `inner` is written after the outer header as it is.
std::vector<uint8_t> with_nested(uint64_t count, ByteWriter inner) {
  ByteWriter w = header(3, 0, 1);
  w.str("a").u32(9).u32(9).u64(count).raw(inner.bytes());
  return w.take();
}

// Counts are checked against what is left before any storage is reserved. Fixed-size elements need
// count × size bytes: i32 17 × 4 = 68 > 64 is refused, while 16 × 4 = 64 fits. Each string needs
// at least its 8-byte length, so 9 strings need 72 bytes. Products past 2^64 (2^62 × 4, 2^61 × 8)
// are reported as overflow. u8 and f64 counts fail when the read runs out.
TEST(GgufHeaderTest, ArrayCountsAreCheckedAgainstRemainingBytesBeforeAnyReservation) {
  const ErrorCase cases[] = {
      {"inner elem 13", with_nested(1, ByteWriter().u32(13).u64(0)),
       "gguf: array of unknown elem type 13"},
      {"inner i32 beyond end", with_nested(1, ByteWriter().u32(5).u64(3).i32(1)),
       "gguf: i32 array exceeds remaining file bytes"},
      {"inner strings beyond an eighth", with_nested(1, ByteWriter().u32(8).u64(2).u64(0)),
       "gguf: string array exceeds remaining file bytes"},
      {"more inner arrays than bytes", with_nested(1ull << 62, ByteWriter().u32(0).u64(0)),
       "gguf: unexpected end of file"},
      {"deeper arrays than bytes", with_nested(1, ByteWriter().u32(9).u64(1).u32(9).u64(1)),
       "gguf: unexpected end of file"},
      {"elem 13", with_array(13, 1, 64), "gguf: array of unknown elem type 13"},
      {"elem -1", with_array(0xFFFFFFFF, 1, 64), "gguf: array of unknown elem type -1"},
      {"strings beyond an eighth", with_array(8, 9, 64),
       "gguf: string array exceeds remaining file bytes"},
      {"huge string count", with_array(8, 1ull << 60, 64),
       "gguf: string array exceeds remaining file bytes"},
      {"i32 over 2^62", with_array(5, 1ull << 62, 64), "gguf: array size overflow"},
      {"i32 beyond end", with_array(5, 17, 64), "gguf: i32 array exceeds remaining file bytes"},
      {"u64 elements overflow", with_array(10, 1ull << 61, 64), "gguf: array size overflow"},
      {"u8 elements beyond end", with_array(0, 65, 64), "gguf: unexpected end of file"},
      {"f64 elements beyond end", with_array(12, 9, 64), "gguf: unexpected end of file"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.bytes), c.message) << c.what;
  // Eight empty strings are exactly eight 8-byte zero lengths, 64 bytes, which uses up the
  // trailing bytes.
  EXPECT_EQ(parse_error(with_array(8, 8, 64)), "<parsed>");  // eight empty strings fit exactly
  EXPECT_EQ(parse_error(with_array(5, 16, 64)), "<parsed>");
}

// Unsigned 8/16/32-bit values fold to uint32_t and signed ones to int32_t. Any nonzero bool byte
// reads as true. i32 and string arrays keep their own kinds, other integer arrays become
// IntegerArray of their element type, and f32 arrays and arrays of arrays become Skipped.
TEST(GgufMetadataTest, WireTypesFoldIntoTheKeptKinds) {
  SyntheticImage image;
  image.add_u8("u8", 200).add_i8("i8", -3).add_u16("u16", 60000).add_i16("i16", -300);
  image.add_u32("u32", 4000000000u).add_i32("i32", -7).add_f32("f32", 1.5f);
  image.add_bool("bool", true).add_raw("bool2", GgufWire::Bool, {2});
  image.add_string("str", "h\xC3\xA9llo").add_u64("u64", 1ull << 40).add_i64("i64", -(1ll << 40));
  image.add_f64("f64", 2.5).add_string_array("sa", {"a", "", "bc"}).add_i32_array("ia", {1, -2});
  image.add_f32_array("fa", {1.0f})
      .add_raw("u8a", GgufWire::Array, ByteWriter().u32(0).u64(3).u8(1).u8(2).u8(3).take());
  add_integer_array(image, "i8a", GgufWire::I8, {-1, 127});
  add_integer_array(image, "u16a", GgufWire::U16, {65535});
  add_integer_array(image, "i16a", GgufWire::I16, {-300});
  add_integer_array(image, "u32a", GgufWire::U32, {0, 0, 4, 128});
  // A U64 element written from -1 comes back as UINT64_MAX.
  add_integer_array(image, "u64a", GgufWire::U64, {-1});
  // The entries after the arrays check that the reader resumes at the next key once each array has
  // been read or skipped.
  add_integer_array(image, "i64a", GgufWire::I64, {}).add_u32("after arrays", 9);
  add_nested_array(image, "nested").add_u32("after nested", 5);
  add_nested_array(image, "empty nested", true);
  // [[["x"]], []]: strings two levels down, then an empty inner array of arrays.
  image.add_raw(
      "deep", GgufWire::Array,
      ByteWriter().u32(9).u64(2).u32(9).u64(1).u32(8).u64(1).str("x").u32(9).u64(0).take());
  // The image has one of each wire kind. Each one must read back as the kind and value listed
  // below.
  auto file = GgufFile::parse(image.build());
  ASSERT_TRUE(file) << file.error().message();
  const std::pair<const char*, MetadataValue> expected[] = {
      {"u8", uint32_t{200}},
      {"i8", int32_t{-3}},
      {"u16", uint32_t{60000}},
      {"i16", int32_t{-300}},
      {"u32", uint32_t{4000000000u}},
      {"i32", int32_t{-7}},
      {"f32", 1.5f},
      {"bool", true},
      {"bool2", true},
      {"str", std::string("h\xC3\xA9llo")},
      {"u64", uint64_t{1} << 40},
      {"i64", -(int64_t{1} << 40)},
      {"f64", 2.5},
      {"sa", StringArray{"a", "", "bc"}},
      {"ia", I32Array{1, -2}},
      {"fa", Skipped{}},
      {"u8a", IntegerArray(std::vector<uint8_t>{1, 2, 3})},
      {"i8a", IntegerArray(std::vector<int8_t>{-1, 127})},
      {"u16a", IntegerArray(std::vector<uint16_t>{65535})},
      {"i16a", IntegerArray(std::vector<int16_t>{-300})},
      {"u32a", IntegerArray(std::vector<uint32_t>{0, 0, 4, 128})},
      {"u64a", IntegerArray(std::vector<uint64_t>{UINT64_MAX})},
      {"i64a", IntegerArray(std::vector<int64_t>{})},
      {"after arrays", uint32_t{9}},
      {"nested", Skipped{}},
      {"after nested", uint32_t{5}},
      {"empty nested", Skipped{}},
      {"deep", Skipped{}},
  };
  for (const auto& [key, value] : expected) {
    const MetadataValue* got = file->get(key);
    ASSERT_NE(got, nullptr) << key;
    EXPECT_EQ(*got, value) << key;
  }
  // The size matches the table, so no entry was dropped and none was added by the arrays.
  EXPECT_EQ(file->metadata.size(), std::size(expected));
}

TEST(GgufMetadataTest, AKeyStoredTwiceIsRefusedNamingIt) {
  // Whatever the kinds: either value would run a different model.
  SyntheticImage kinds;
  // The two entries differ in kind, and the key is refused all the same.
  kinds.add_u32("dup", 1).add_string("dup", "second");
  EXPECT_EQ(parse_error(kinds), "gguf: duplicate metadata key 'dup'");
  SyntheticImage same;
  // The repeats are not adjacent, so the check covers every earlier key, not just the one before.
  same.add_f32("glm-dsa.attention.layer_norm_rms_epsilon", 1e-5f)
      .add_u32("other", 1)
      .add_f32("glm-dsa.attention.layer_norm_rms_epsilon", 1e-6f);
  EXPECT_EQ(parse_error(same),
            "gguf: duplicate metadata key 'glm-dsa.attention.layer_norm_rms_epsilon'");
}

TEST(GgufMetadataTest, VersionsTwoAndThreeAgree) {
  SyntheticImage image;
  image.add_u32("n", 1).add_string("s", "second");
  image.add_zero_tensor("t", {32}, GgmlType::Q8_0);
  auto v3 = GgufFile::parse(image.build());
  // The same entries written as version 2 must give the same metadata, data offset and tensor
  // offsets; only the version field differs.
  image.version = 2;
  auto v2 = GgufFile::parse(image.build());
  ASSERT_TRUE(v3 && v2);
  EXPECT_EQ(v2->version, 2u);
  EXPECT_EQ(v3->version, 3u);
  EXPECT_EQ(v2->metadata, v3->metadata);
  EXPECT_EQ(v2->data_offset, v3->data_offset);
  EXPECT_EQ(v2->tensors[0].absolute_offset, v3->tensors[0].absolute_offset);
}

TEST(GgufMetadataTest, AlignmentIsReadFromAnyIntegerKindThatHoldsIt) {
  struct Case {
    const char* what;
    void (*add)(SyntheticImage&);
    std::optional<uint64_t> alignment;
    std::string message;
  };
  const Case cases[] = {
      {"uint16 64", [](SyntheticImage& i) { i.add_u16("general.alignment", 64); }, 64, ""},
      {"uint8 16", [](SyntheticImage& i) { i.add_u8("general.alignment", 16); }, 16, ""},
      {"uint64 64", [](SyntheticImage& i) { i.add_u64("general.alignment", 64); }, 64, ""},
      {"int32 64", [](SyntheticImage& i) { i.add_i32("general.alignment", 64); }, 64, ""},
      {"int8 64", [](SyntheticImage& i) { i.add_i8("general.alignment", 64); }, 64, ""},
      {"int64 128", [](SyntheticImage& i) { i.add_i64("general.alignment", 128); }, 128, ""},
      {"int32 -64", [](SyntheticImage& i) { i.add_i32("general.alignment", -64); }, std::nullopt,
       "gguf: general.alignment is stored as i32 -64; expected an integer from 0 to 4294967295"},
      {"uint64 2^32", [](SyntheticImage& i) { i.add_u64("general.alignment", 1ull << 32); },
       std::nullopt,
       "gguf: general.alignment is stored as u64 4294967296; expected an integer from 0 to "
       "4294967295"},
      {"string", [](SyntheticImage& i) { i.add_string("general.alignment", "64"); }, std::nullopt,
       "gguf: general.alignment is stored as a string; expected an integer"},
      {"float", [](SyntheticImage& i) { i.add_f32("general.alignment", 64.0f); }, std::nullopt,
       "gguf: general.alignment is stored as f32 64; expected an integer"},
      {"array", [](SyntheticImage& i) { i.add_i32_array("general.alignment", {64}); }, std::nullopt,
       "gguf: general.alignment is stored as an array; expected an integer"},
      {"int64 48", [](SyntheticImage& i) { i.add_i64("general.alignment", 48); }, std::nullopt,
       "gguf: general.alignment 48 is not a non-zero power of two"},
      {"absent", [](SyntheticImage&) {}, 32, ""},
      {"uint32 48", [](SyntheticImage& i) { i.add_u32("general.alignment", 48); }, std::nullopt,
       "gguf: general.alignment 48 is not a non-zero power of two"},
      {"uint32 0", [](SyntheticImage& i) { i.add_u32("general.alignment", 0); }, std::nullopt,
       "gguf: general.alignment 0 is not a non-zero power of two"},
  };
  for (const auto& c : cases) {
    SyntheticImage image;
    c.add(image);
    // The writer pads to the alignment the case expects, or to 32 where parsing should fail, so
    // the data offset is checked against a layout the file really has.
    image.alignment = c.alignment.value_or(32);
    auto file = GgufFile::parse(image.build());
    if (c.alignment) {
      ASSERT_TRUE(file) << c.what << ": " << file.error().message();
      EXPECT_EQ(file->alignment, *c.alignment) << c.what;
      // The data offset must be a multiple of the alignment that was read.
      EXPECT_EQ(file->data_offset % *c.alignment, 0u) << c.what;
    } else {
      ASSERT_FALSE(file) << c.what;
      EXPECT_EQ(file.error().message(), c.message) << c.what;
    }
  }
}

// One tensor description written by hand after a header with no metadata.
std::vector<uint8_t> one_tensor(const std::string& name, std::vector<int64_t> dims, uint32_t type,
                                uint64_t offset, size_t data_bytes = 4096) {
  // Name, n_dims, each dim as i64, a u32 type and a u64 relative offset, then padding to 32. For
  // "w" with one dim that is 24 + 9 + 4 + 8 + 4 + 8 = 57 bytes, padded to a data offset of 64, so
  // the default file size is 4160.
  ByteWriter w = header(3, 1, 0);
  w.str(name).u32(static_cast<uint32_t>(dims.size()));
  for (int64_t d : dims) w.i64(d);
  w.u32(type).u64(offset).pad_to(32);
  w.raw(std::vector<uint8_t>(data_bytes, 0));
  return w.take();
}

// Type 0 is F32 and type 12 is Q4_K, whose 256-element blocks do not divide 300. {2^32, 2^32}
// multiplies to 2^64, and 2^62 F32 elements need 2^64 bytes. The offset 2^64 - 32 overflows when
// added to 64. 2^64 - 96 plus 64 fits, but adding its 32 bytes reaches 2^64. An offset of 4096
// gives [4160..4192) in a 4160-byte file.
TEST(GgufTensorTableTest, BadDescriptionsNameTheTensorAndTheFault) {
  const ErrorCase cases[] = {
      {"no dims", one_tensor("w", {}, 0, 0), "gguf: tensor 'w' has 0 dimensions (expected 1..=4)"},
      {"five dims", one_tensor("w", {1, 1, 1, 1, 1}, 0, 0),
       "gguf: tensor 'w' has 5 dimensions (expected 1..=4)"},
      {"zero dim", one_tensor("w", {4, 0}, 0, 0), "gguf: tensor 'w' has non-positive dimension 0"},
      {"negative dim", one_tensor("w", {-5}, 0, 0),
       "gguf: tensor 'w' has non-positive dimension -5"},
      {"count overflow", one_tensor("w", {1ll << 32, 1ll << 32}, 0, 0),
       "gguf: tensor 'w' element count overflows u64"},
      {"type 4", one_tensor("w", {32}, 4, 0), "gguf: tensor 'w' has unsupported dtype 4"},
      {"negative type", one_tensor("w", {32}, 0xFFFFFFFE, 0),
       "gguf: tensor 'w' has unsupported dtype -2"},
      {"partial block", one_tensor("w", {300}, 12, 0),
       "gguf: tensor 'w' element count 300 is not a multiple of Q4_K block size 256"},
      {"byte length overflow", one_tensor("w", {1ll << 62}, 0, 0),
       "gguf: tensor 'w' packed byte length overflows u64"},
      {"unaligned", one_tensor("w", {8}, 0, 16), "gguf: tensor 'w' offset 16 is not aligned to 32"},
      {"past end", one_tensor("w", {8}, 0, 4096),
       "gguf: tensor 'w' range [4160..4192) exceeds file size 4160"},
      {"absolute overflow", one_tensor("w", {8}, 0, ~0ull - 31),
       "gguf: tensor 'w' absolute offset overflows u64"},
      {"end overflow", one_tensor("w", {8}, 0, ~0ull - 31 - 64),
       "gguf: tensor 'w' end offset overflows u64"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.bytes), c.message) << c.what;
}

TEST(GgufTensorTableTest, DuplicateNamesAndHugeTensorCountsAreRefused) {
  SyntheticImage dup;
  dup.add_zero_tensor("x", {32}, GgmlType::F32).add_zero_tensor("x", {32}, GgmlType::F32);
  EXPECT_EQ(parse_error(dup), "gguf: duplicate tensor name 'x'");
  // A count at the limit with no descriptions behind it must fail cleanly, not reserve gigabytes.
  EXPECT_EQ(parse_error(header(3, 16'000'000, 0).take()), "gguf: unexpected end of file");
}

TEST(GgufTensorTableTest, DataOffsetAndRangesAreCheckedAgainstTheFileEnd) {
  ByteWriter meta_only = header(3, 0, 1);
  // 24 header + 20 key + 4 type + 11 value = 59 bytes. With no tensors, an aligned data offset of
  // 64 past the end is still accepted.
  meta_only.str("general.name").u32(8).str("abc");  // 59 bytes: ends before the data offset 64
  auto parsed = GgufFile::parse(meta_only.bytes());
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->data_offset, 64u);

  std::vector<uint8_t> with_tensor = one_tensor("w", {8}, 0, 0, 0);
  // With no data bytes the file is 64 long. Dropping one byte leaves 63, below the aligned data
  // offset 64, and that is refused even before any tensor range is checked.
  with_tensor.resize(with_tensor.size() - 1);
  EXPECT_EQ(parse_error(with_tensor), "gguf: aligned data offset 64 exceeds file size 63");

  // Eight F32 elements fill [64..96) exactly. Removing the last byte makes the range go one byte
  // past the end.
  std::vector<uint8_t> exact = one_tensor("w", {8}, 0, 0, 32);
  EXPECT_EQ(parse_error(exact), "<parsed>");
  exact.pop_back();
  EXPECT_EQ(parse_error(exact), "gguf: tensor 'w' range [64..96) exceeds file size 95");
}

TEST(GgufTensorTableTest, TensorsReadBackWithTheirGeometryAndBytes) {
  SyntheticImage image;
  // 64 × 2 = 128 elements are four Q8_0 blocks of 34 bytes, 136 bytes. Numbering the bytes shows
  // they come back in order.
  std::vector<uint8_t> q8(34 * 4);
  for (size_t i = 0; i < q8.size(); ++i) q8[i] = static_cast<uint8_t>(i);
  image.add_tensor("blk.0.w", {64, 2}, GgmlType::Q8_0, q8);
  image.add_zero_tensor("norm", {7}, GgmlType::F32);
  const std::vector<uint8_t> bytes = image.build();
  auto file = GgufFile::parse(bytes);
  ASSERT_TRUE(file) << file.error().message();
  ASSERT_EQ(file->tensors.size(), 2u);
  const TensorInfo* t = file->tensor_info("blk.0.w");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->dims, (std::vector<uint64_t>{64, 2}));
  EXPECT_EQ(t->element_count(), 128u);
  EXPECT_EQ(t->byte_len, 136u);
  EXPECT_EQ(t->ggml_type, GgmlType::Q8_0);
  EXPECT_EQ(t->absolute_offset, file->data_offset + t->relative_offset);
  auto data = file->tensor_bytes(bytes, "blk.0.w");
  ASSERT_TRUE(data);
  EXPECT_EQ(std::vector<uint8_t>(data->begin(), data->end()), q8);
  EXPECT_EQ(file->tensor_index("norm"), 1u);
  EXPECT_EQ(file->tensor_index("missing"), std::nullopt);
  EXPECT_EQ(file->tensor_bytes(bytes, "missing").error().message(),
            "gguf: tensor not found: missing");
  // tensor_bytes checks the range against the span it is given, not the file size it parsed, so a
  // shortened copy is refused.
  const std::span<const uint8_t> short_copy(bytes.data(), t->absolute_offset + 10);
  EXPECT_EQ(file->tensor_bytes(short_copy, "blk.0.w").error().message(),
            "gguf: tensor 'blk.0.w' range [" + std::to_string(t->absolute_offset) + ".." +
                std::to_string(t->absolute_offset + 136) + ") exceeds supplied bytes " +
                std::to_string(t->absolute_offset + 10));
}

// Keys are tried under the parvelin., turnal. and vebrik. prefixes in that order, and the first
// key present decides. A parvelin u64 hides the turnal u32, and a turnal string hides the vebrik
// u32. product_u64 widens a stored u32.
TEST(GgufLookupTest, ProductKeysTryPrefixesInOrderAndTheFirstPresentKindDecides) {
  SyntheticImage image;
  image.add_u64("parvelin.pack.version", 7).add_u32("turnal.pack.version", 3);
  image.add_u32("vebrik.only.old", 11).add_string("turnal.name", "t").add_u32("vebrik.name", 1);
  auto file = GgufFile::parse(image.build());
  ASSERT_TRUE(file);
  EXPECT_EQ(file->product_u32("pack.version"), std::nullopt);
  EXPECT_EQ(file->product_u64("pack.version"), 7u);
  EXPECT_EQ(file->product_u32("only.old"), 11u);
  EXPECT_EQ(file->product_u64("only.old"), 11u);
  EXPECT_EQ(file->product_str("name"), "t");
  EXPECT_EQ(file->product_u32("name"), std::nullopt);
  EXPECT_EQ(file->product_value("absent"), nullptr);
  EXPECT_EQ(file->get_u32("pack.version"), std::nullopt);  // exact keys only
}

// A take removes the key only when its kind matches. A mismatch leaves the value readable, and a
// second take of the same key finds nothing.
TEST(GgufLookupTest, TakeMovesAnArrayOutButLeavesOtherKindsInPlace) {
  SyntheticImage image;
  image.add_string_array("tokens", {"a", "b"}).add_i32_array("types", {1, 2, 3}).add_u32("n", 5);
  auto file = GgufFile::parse(image.build());
  ASSERT_TRUE(file);
  EXPECT_EQ(file->take_string_array("n"), std::nullopt);
  EXPECT_EQ(file->get_u32("n"), 5u);
  EXPECT_EQ(file->take_i32_array("tokens"), std::nullopt);
  EXPECT_EQ(file->get_string_array("tokens"), (StringArray{"a", "b"}));
  EXPECT_EQ(file->take_string_array("tokens"), (StringArray{"a", "b"}));
  EXPECT_EQ(file->get("tokens"), nullptr);
  EXPECT_EQ(file->take_i32_array("types"), (I32Array{1, 2, 3}));
  EXPECT_EQ(file->take_i32_array("types"), std::nullopt);
}

}  // namespace
}  // namespace parvelin
