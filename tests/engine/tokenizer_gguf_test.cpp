/*
 * Tests Tokenizer::from_gguf on GGUF images built in memory with SyntheticImage and parsed by
 * GgufFile::parse. tokenizer_image writes a complete four-token vocabulary, optionally leaving one
 * key out so a case can write that key its own way; load parses the image and hands it to
 * from_gguf. The cases pin the exact message for each metadata fault, the fixed order of the
 * checks, the optional keys and integer kinds that are accepted, and the tables built from good
 * metadata.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/tokenizer.h"
#include "engine/tokenizer_test_vocab.h"
#include "storage/gguf_file.h"
#include "support/metadata_forms.h"
#include "support/synthetic_image.h"

namespace parvelin {
namespace {

using testing::GgufWire;
using testing::SyntheticImage;

// Metadata keys, written under these exact names by the image builder and read by from_gguf.
constexpr const char* kBos = "tokenizer.ggml.bos_token_id";
constexpr const char* kEos = "tokenizer.ggml.eos_token_id";
constexpr const char* kPad = "tokenizer.ggml.padding_token_id";
constexpr const char* kUnknown = "tokenizer.ggml.unknown_token_id";
constexpr const char* kEot = "tokenizer.ggml.eot_token_id";
constexpr const char* kEom = "tokenizer.ggml.eom_token_id";
constexpr const char* kModel = "tokenizer.ggml.model";
constexpr const char* kPre = "tokenizer.ggml.pre";
constexpr const char* kTokens = "tokenizer.ggml.tokens";
constexpr const char* kTypes = "tokenizer.ggml.token_type";
constexpr const char* kMerges = "tokenizer.ggml.merges";
constexpr const char* kTemplate = "tokenizer.chat_template";

// A four-token vocabulary with every key present; `except` leaves one key out so that a case
// can write it its own way.
SyntheticImage tokenizer_image(const std::string& except = "") {
  SyntheticImage image;
  auto keep = [&](const char* key) { return except != key; };
  if (keep(kModel)) image.add_string(kModel, "gpt2");
  if (keep(kPre)) image.add_string(kPre, "qwen35");
  if (keep(kTemplate)) image.add_string(kTemplate, "{{ messages }}");
  if (keep(kBos)) image.add_u32(kBos, 0);
  if (keep(kEos)) image.add_u32(kEos, 1);
  if (keep(kPad)) image.add_u32(kPad, 1);
  if (keep(kEot)) image.add_u32(kEot, 3);
  if (keep(kTokens)) {
    // Ids: "a" 0, "b" 1, the byte-level text of "a b" 2, and "<|end|>" 3, the only token of type
    // 3. eos and padding share id 1, eot is 3, and unknown and eom are absent.
    image.add_string_array(kTokens, {"a", "b", testing::byte_chars_of("a b"), "<|end|>"});
  }
  if (keep(kTypes)) image.add_i32_array(kTypes, {1, 1, 1, 3});
  if (keep(kMerges)) image.add_string_array(kMerges, {"a b"});
  return image;
}

TokenizerResult<Tokenizer> load(const SyntheticImage& image) {
  auto parsed = GgufFile::parse(image.build());
  // A parse failure is recorded here before from_gguf runs.
  EXPECT_TRUE(parsed.has_value());
  return Tokenizer::from_gguf(std::move(parsed).value());
}

// left_out is omitted from the base image; add then writes its replacement, or nothing when the
// case tests a missing key.
struct ErrorCase {
  const char* name;
  std::string left_out;  // key the base image omits
  std::function<void(SyntheticImage&)> add;
  std::string message;
};

TEST(TokenizerFromGguf, ReportsEachMetadataFaultWithItsMessage) {
  // From the messages: an id must first be an integer, then fit 0 to 4294967295, then fit i32,
  // then be below the vocabulary size. u32 4294967295 passes the first range but fails i32; i64
  // 5000000 passes both and fails size 4; i32 -1 fails the first range. Keys of the wrong kind are
  // named with their kind, and unsupported strings are quoted with quotes and newline escaped.
  const ErrorCase cases[] = {
      {"other model", kModel, [](auto& i) { i.add_string(kModel, "llama"); },
       "unsupported tokenizer model \"llama\"; expected \"gpt2\""},
      {"unknown pre-tokenizer", kPre, [](auto& i) { i.add_string(kPre, "deepseek \"v3\"\n"); },
       "unsupported tokenizer pre-tokenizer \"deepseek \\\"v3\\\"\\n\""},
      {"bos stored as text", kBos, [](auto& i) { i.add_string(kBos, "0"); },
       "tokenizer.ggml.bos_token_id is stored as a string; expected an integer"},
      {"bos beyond the vocabulary as i64", kBos, [](auto& i) { i.add_i64(kBos, 5000000); },
       "bos token id 5000000 is outside vocabulary size 4"},
      {"bos beyond u32 as u64", kBos, [](auto& i) { i.add_u64(kBos, 1ull << 32); },
       "tokenizer.ggml.bos_token_id is stored as u64 4294967296; expected an integer from 0 to "
       "4294967295"},
      {"bos beyond i32", kBos, [](auto& i) { i.add_u32(kBos, 4294967295u); },
       "tokenizer.ggml.bos_token_id value 4294967295 exceeds i32"},
      {"eos missing", kEos, [](auto&) {}, "missing u32 key tokenizer.ggml.eos_token_id"},
      {"padding negative", kPad, [](auto& i) { i.add_i32(kPad, -1); },
       "tokenizer.ggml.padding_token_id is stored as i32 -1; expected an integer from 0 to "
       "4294967295"},
      {"eot beyond i32", kEot, [](auto& i) { i.add_u32(kEot, 2147483648u); },
       "tokenizer.ggml.eot_token_id value 2147483648 exceeds i32"},
      {"eot beyond i32 as i64", kEot, [](auto& i) { i.add_i64(kEot, 2147483648ll); },
       "tokenizer.ggml.eot_token_id value 2147483648 exceeds i32"},
      {"eot beyond the vocabulary as i32", kEot, [](auto& i) { i.add_i32(kEot, 5000000); },
       "end-of-turn token id 5000000 is outside vocabulary size 4"},
      {"eom as f32", "", [](auto& i) { i.add_f32(kEom, 3.0f); },
       "tokenizer.ggml.eom_token_id is stored as f32 3; expected an integer"},
      {"unknown as an array", "", [](auto& i) { i.add_i32_array(kUnknown, {2}); },
       "tokenizer.ggml.unknown_token_id is stored as an array; expected an integer"},
      {"tokens missing", kTokens, [](auto&) {}, "missing string array tokenizer.ggml.tokens"},
      {"tokens as one string", kTokens, [](auto& i) { i.add_string(kTokens, "a"); },
       "missing string array tokenizer.ggml.tokens"},
      {"tokens empty", kTokens, [](auto& i) { i.add_string_array(kTokens, {}); },
       "tokenizer vocabulary is empty"},
      {"token types missing", kTypes, [](auto&) {}, "missing i32 array tokenizer.ggml.token_type"},
      {"token types beyond i32", kTypes,
       [](auto& i) {
         // A u32 array whose third value is outside i32; the message names index 2.
         testing::add_integer_array(i, kTypes, GgufWire::U32, {1, 1, 4294967295, 3});
       },
       "tokenizer.ggml.token_type[2] is stored as u32 4294967295; expected an integer from "
       "-2147483648 to 2147483647"},
      {"token types as f32", kTypes,
       [](auto& i) {
         // An f32 array is reported as a missing i32 array, not as a range fault.
         i.add_f32_array(kTypes, {1, 1, 1, 3});
       },
       "missing i32 array tokenizer.ggml.token_type"},
      {"token types short", kTypes,
       [](auto& i) {
         i.add_i32_array(kTypes, {1, 1, 1});
       },
       "tokenizer.ggml.token_type has 3 entries for a 4-token vocabulary"},
      {"unknown id equal to vocabulary size", "", [](auto& i) { i.add_u32(kUnknown, 4); },
       "unknown token id 4 is outside vocabulary size 4"},
      {"eom outside vocabulary", "", [](auto& i) { i.add_u32(kEom, 7); },
       "end-of-message token id 7 is outside vocabulary size 4"},
      {"merges missing", kMerges, [](auto&) {}, "missing string array tokenizer.ggml.merges"},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh image, so no key written by one case leaks into the next.
    SyntheticImage image = tokenizer_image(c.left_out);
    c.add(image);
    const auto result = load(image);
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error().message, c.message) << c.name;
  }
}

TEST(TokenizerFromGguf, ChecksRunInTheirFixedOrder) {
  // Several faults at once: the earliest check names its own.
  SyntheticImage image = tokenizer_image(kModel);
  // add_string returns the image, so the calls chain; the unknown id 99 would also fail, but the
  // model check comes first.
  image.add_string(kModel, "bert").add_u32(kUnknown, 99);
  EXPECT_EQ(load(image).error().message, "unsupported tokenizer model \"bert\"; expected \"gpt2\"");

  SyntheticImage ids_before_tokens = tokenizer_image(kTokens);
  // With tokens left out, the out-of-range unknown id is reported instead of the missing tokens,
  // so id kind and width are checked before the vocabulary is read.
  ids_before_tokens.add_u32(kUnknown, 4294967295u);
  EXPECT_EQ(load(ids_before_tokens).error().message,
            "tokenizer.ggml.unknown_token_id value 4294967295 exceeds i32");
}

TEST(TokenizerFromGguf, AcceptsOptionalAndOddlyTypedKeys) {
  struct Case {
    const char* name;
    std::string left_out;
    std::function<void(SyntheticImage&)> add;
    PreTokenizer pre;
  };
  // An absent model key, or one that is not a string, is accepted; only a string other than "gpt2"
  // fails. An absent, empty or non-string pre key gives None.
  const Case cases[] = {
      {"no model key", kModel, [](auto&) {}, PreTokenizer::Qwen35},
      {"model not a string", kModel, [](auto& i) { i.add_u32(kModel, 2); }, PreTokenizer::Qwen35},
      {"no pre key", kPre, [](auto&) {}, PreTokenizer::None},
      {"empty pre", kPre, [](auto& i) { i.add_string(kPre, ""); }, PreTokenizer::None},
      {"pre not a string", kPre, [](auto& i) { i.add_u32(kPre, 1); }, PreTokenizer::None},
      {"glm4", kPre, [](auto& i) { i.add_string(kPre, "glm4"); }, PreTokenizer::Glm4},
      {"deepseek-v3", kPre, [](auto& i) { i.add_string(kPre, "deepseek-v3"); },
       PreTokenizer::DeepSeekV3},
      {"bos as u8 widens to u32", kBos, [](auto& i) { i.add_u8(kBos, 0); }, PreTokenizer::Qwen35},
  };
  for (const auto& c : cases) {
    SyntheticImage image = tokenizer_image(c.left_out);
    c.add(image);
    const auto result = load(image);
    ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error().message;
    EXPECT_EQ(result->pre_tokenizer(), c.pre) << c.name;
  }
}

// Every id is read as the hyper-parameters are: any integer kind whose value fits, optional ids
// included, so that none is dropped for its kind.
TEST(TokenizerFromGguf, IdsAndTokenTypesOfAnyIntegerKindReadAsStored) {
  struct Case {
    const char* name;
    std::string left_out;
    std::function<void(SyntheticImage&)> add;
  };
  // Each case rewrites one key with another integer kind holding the same value; every case must
  // yield the same special ids and token types as the base image.
  const Case cases[] = {
      {"bos as i32", kBos, [](auto& i) { i.add_i32(kBos, 0); }},
      {"bos as i8", kBos, [](auto& i) { i.add_i8(kBos, 0); }},
      {"eos as u64", kEos, [](auto& i) { i.add_u64(kEos, 1); }},
      {"eos as i16", kEos, [](auto& i) { i.add_i16(kEos, 1); }},
      {"padding as i64", kPad, [](auto& i) { i.add_i64(kPad, 1); }},
      {"eot as i32", kEot, [](auto& i) { i.add_i32(kEot, 3); }},
      {"eot as u16", kEot, [](auto& i) { i.add_u16(kEot, 3); }},
      {"token types as u8", kTypes,
       [](auto& i) {
         // A u8 array and an i64 array both read into i32 types.
         testing::add_integer_array(i, kTypes, GgufWire::U8, {1, 1, 1, 3});
       }},
      {"token types as i64", kTypes,
       [](auto& i) {
         testing::add_integer_array(i, kTypes, GgufWire::I64, {1, 1, 1, 3});
       }},
  };
  for (const auto& c : cases) {
    SyntheticImage image = tokenizer_image(c.left_out);
    c.add(image);
    const auto result = load(image);
    ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error().message;
    EXPECT_EQ(result->special().bos, 0) << c.name;
    EXPECT_EQ(result->special().eos, 1) << c.name;
    EXPECT_EQ(result->special().padding, 1) << c.name;
    EXPECT_EQ(result->special().eot, 3) << c.name;
    EXPECT_EQ(result->token_types(), (std::vector<int32_t>{1, 1, 1, 3})) << c.name;
  }
  // The optional ids are read from any integer kind as well; 2 and 3 are both below size 4.
  SyntheticImage optional = tokenizer_image();
  optional.add_i64(kUnknown, 2).add_u8(kEom, 3);
  const auto result = load(optional);
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(result->special().unknown, 2);
  EXPECT_EQ(result->special().eom, 3);
}

TEST(TokenizerFromGguf, BuildsTheTablesFromTheMetadata) {
  // The base image, with every key present.
  const auto result = load(tokenizer_image());
  ASSERT_TRUE(result.has_value()) << result.error().message;
  const Tokenizer& tokenizer = *result;
  EXPECT_EQ(tokenizer.vocab_size(), 4u);
  EXPECT_EQ(tokenizer.special().bos, 0);
  EXPECT_EQ(tokenizer.special().eos, 1);
  EXPECT_EQ(tokenizer.special().padding, 1);
  EXPECT_EQ(tokenizer.special().eot, 3);
  EXPECT_FALSE(tokenizer.special().unknown.has_value());
  EXPECT_FALSE(tokenizer.special().eom.has_value());
  EXPECT_EQ(tokenizer.chat_template(), "{{ messages }}");
  EXPECT_EQ(tokenizer.token_types(), (std::vector<int32_t>{1, 1, 1, 3}));
  EXPECT_EQ(tokenizer.token_id("<|end|>"), 3);
  // Id 2 holds the byte-level text of "a b", which token_text decodes to raw bytes with a real
  // space.
  EXPECT_EQ(tokenizer.token_text(2), "a b");
  // "a" and "b" merge; the space between them is a byte the vocabulary lacks.
  EXPECT_EQ(tokenizer.encode("ab"), (std::vector<TokenId>{0, 1}));
  // "ab" has no entry, so the merged text falls back to ids 0 and 1; in "a b" the space is
  // dropped, which leaves the same two ids.
  EXPECT_EQ(tokenizer.encode("a b"), (std::vector<TokenId>{0, 1}));
}

}  // namespace
}  // namespace parvelin
