// The worker's special-token pieces driven through a real engine facade and tokenizer.
#include <gtest/gtest.h>

#include "engine/native_engine.h"
#include "engine/prompt_encoding.h"
#include "engine/tokenizer_test_vocab.h"
#include "model/model_family.h"
#include "serve/worker/logprobs.h"
#include "support/fake_backend.h"

namespace parvelin::serve {
namespace {

constexpr uint64_t kVocab = 260;  // 256 byte tokens and four chat markers

BackendDescriptor glue_descriptor() {
  return BackendDescriptor{"glue-backend", "qwen35moe",  "qwen35moe",  "glue-v1", {3}, {1},
                           "glue-v1",      "glue model", std::nullopt, false};
}

class EngineGlue : public ::testing::Test {
 protected:
  EngineGlue()
      : factory_(glue_descriptor(), kVocab),
        engine_({}, BackendSelection({}, factory_),
                parvelin::testing::make_tokenizer(
                    {"<|im_start|>", "<|im_end|>", "<think>", "</think>"}, {}),
                std::make_unique<parvelin::testing::ScriptedBackend>(factory_.descriptor(), kVocab,
                                                                     factory_.script),
                kVocab) {}

  SpecialTokenList specials() const {
    return build_special_token_list(
        model::qwen35moe_family().special_tokens(),
        [this](std::string_view text) { return engine_.token_id(text); });
  }

  parvelin::testing::ScriptedFactory factory_;
  NativeEngine engine_;
};

TEST_F(EngineGlue, FamilyMarkersInTheVocabularyEncodeAsSingleIds) {
  const SpecialTokenList list = specials();
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].text, "<|im_start|>");
  EXPECT_EQ(list[3].text, "<think>");

  SegmentCache cache;
  const std::vector<TokenId> expected = {256, 'u', 's', 'e', 'r', '\n', 'h', 'i', 257, '\n', 258};
  EXPECT_EQ(encode_with_specials(engine_, list, "<|im_start|>user\nhi<|im_end|>\n<think>", cache),
            expected);
  EXPECT_EQ(build_stop_token_ids(list, model::qwen35moe_family().stop_strings(), 0),
            (std::vector<TokenId>{0, 257}));
}

TEST_F(EngineGlue, AlternativesCarryTheVocabularyText) {
  std::vector<float> logits(kVocab, 0.0f);
  logits[259] = 5.0f;
  logits[256] = 4.0f;
  auto entry = compute_token_logprobs(engine_, logits, kVocab, 'a', 2, "a");
  ASSERT_TRUE(entry.has_value()) << entry.error().message();
  ASSERT_EQ(entry->top_logprobs.size(), 2u);
  EXPECT_EQ(entry->top_logprobs[0].token, "</think>");
  EXPECT_EQ(entry->top_logprobs[1].bytes, "<|im_start|>");
}

}  // namespace
}  // namespace parvelin::serve
