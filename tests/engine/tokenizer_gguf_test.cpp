#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/tokenizer.h"
#include "engine/tokenizer_test_vocab.h"
#include "storage/gguf_file.h"
#include "support/synthetic_image.h"

namespace parvelin {
namespace {

using testing::GgufWire;
using testing::SyntheticImage;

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
    image.add_string_array(kTokens, {"a", "b", testing::byte_chars_of("a b"), "<|end|>"});
  }
  if (keep(kTypes)) image.add_i32_array(kTypes, {1, 1, 1, 3});
  if (keep(kMerges)) image.add_string_array(kMerges, {"a b"});
  return image;
}

TokenizerResult<Tokenizer> load(const SyntheticImage& image) {
  auto parsed = GgufFile::parse(image.build());
  EXPECT_TRUE(parsed.has_value());
  return Tokenizer::from_gguf(std::move(parsed).value());
}

struct ErrorCase {
  const char* name;
  std::string left_out;  // key the base image omits
  std::function<void(SyntheticImage&)> add;
  std::string message;
};

TEST(TokenizerFromGguf, ReportsEachMetadataFaultWithItsMessage) {
  const ErrorCase cases[] = {
      {"other model", kModel, [](auto& i) { i.add_string(kModel, "llama"); },
       "unsupported tokenizer model \"llama\"; expected \"gpt2\""},
      {"unknown pre-tokenizer", kPre, [](auto& i) { i.add_string(kPre, "deepseek \"v3\"\n"); },
       "unsupported tokenizer pre-tokenizer \"deepseek \\\"v3\\\"\\n\""},
      {"bos stored as i32", kBos, [](auto& i) { i.add_i32(kBos, 0); },
       "missing u32 key tokenizer.ggml.bos_token_id"},
      {"bos beyond i32", kBos, [](auto& i) { i.add_u32(kBos, 4294967295u); },
       "tokenizer.ggml.bos_token_id value 4294967295 exceeds i32"},
      {"eos missing", kEos, [](auto&) {}, "missing u32 key tokenizer.ggml.eos_token_id"},
      {"padding as u64", kPad, [](auto& i) { i.add_u64(kPad, 1); },
       "missing u32 key tokenizer.ggml.padding_token_id"},
      {"eot beyond i32", kEot, [](auto& i) { i.add_u32(kEot, 2147483648u); },
       "tokenizer.ggml.eot_token_id value 2147483648 exceeds i32"},
      {"tokens missing", kTokens, [](auto&) {}, "missing string array tokenizer.ggml.tokens"},
      {"tokens as one string", kTokens, [](auto& i) { i.add_string(kTokens, "a"); },
       "missing string array tokenizer.ggml.tokens"},
      {"tokens empty", kTokens, [](auto& i) { i.add_string_array(kTokens, {}); },
       "tokenizer vocabulary is empty"},
      {"token types missing", kTypes, [](auto&) {}, "missing i32 array tokenizer.ggml.token_type"},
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
  image.add_string(kModel, "bert").add_u32(kUnknown, 99);
  EXPECT_EQ(load(image).error().message, "unsupported tokenizer model \"bert\"; expected \"gpt2\"");

  SyntheticImage ids_before_tokens = tokenizer_image(kTokens);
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

TEST(TokenizerFromGguf, BuildsTheTablesFromTheMetadata) {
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
  EXPECT_EQ(tokenizer.token_text(2), "a b");
  // "a" and "b" merge; the space between them is a byte the vocabulary lacks.
  EXPECT_EQ(tokenizer.encode("ab"), (std::vector<TokenId>{0, 1}));
  EXPECT_EQ(tokenizer.encode("a b"), (std::vector<TokenId>{0, 1}));
}

}  // namespace
}  // namespace parvelin
