#include "engine/native_engine.h"

#include <gtest/gtest.h>

#include "engine/open_model.h"
#include "engine/tokenizer_test_vocab.h"
#include "support/fake_backend.h"
#include "support/synthetic_image.h"
#include "support/temp_dir.h"

namespace parvelin {
namespace {

using testing::ScriptedFactory;
using testing::SyntheticImage;

constexpr uint32_t kMoeRows = 40;
constexpr uint32_t kLogicalLayers = 43;  // three leading dense blocks
constexpr uint32_t kExperts = 4;

BackendDescriptor test_descriptor() {
  return BackendDescriptor{
      "test-backend", "qwen35moe",  "qwen35moe", "test-profile-v1", {3}, {1}, "test-profile-v1",
      "test model",   std::nullopt, false};
}

// A small image the test factory accepts: a four-token vocabulary and an expert store whose rows
// are logical layers 3..42, written out of layer order.
std::string write_image(const testing::TempDir& dir, uint32_t extra_tokens = 0) {
  SyntheticImage image;
  image.add_identity({"qwen35moe", "test-profile-v1", "test", 1});
  image.add_string("tokenizer.ggml.model", "gpt2");
  image.add_string("tokenizer.ggml.pre", "qwen35");
  image.add_u32("tokenizer.ggml.bos_token_id", 0);
  image.add_u32("tokenizer.ggml.eos_token_id", 1);
  image.add_u32("tokenizer.ggml.padding_token_id", 1);
  std::vector<std::string> tokens = {"a", "b", "", "<|end|>"};
  for (uint32_t i = 0; i < extra_tokens; ++i) tokens.push_back("x" + std::to_string(i));
  image.add_string_array("tokenizer.ggml.tokens", tokens);
  std::vector<int32_t> types(tokens.size(), 1);
  types[3] = 3;
  image.add_i32_array("tokenizer.ggml.token_type", types);
  image.add_string_array("tokenizer.ggml.merges", {});
  testing::ExpertStoreSpec store;
  store.header.version = 3;
  store.header.n_experts = kExperts;
  store.header.expert_stride = 64;
  for (uint32_t r = 0; r < kMoeRows; ++r) {
    testing::StoreRowSpec row;
    row.row.logical_layer = kLogicalLayers - 1 - r;
    row.row.n_experts = kExperts;
    store.rows.push_back(row);
  }
  image.set_expert_store(store);
  return image.write((dir.path() / "model.parvelin.gguf").string());
}

// One entry per logical MoE layer, expert 1 before expert 0.
FrequencyProfile logical_profile(const settings::GgufIdentity& id) {
  FrequencyProfile p;
  p.layer_count = kLogicalLayers;
  p.identity = ArtifactIdentity{"test-profile-v1", id.architecture,
                                id.quantization_profile.value_or(""), id.fingerprint};
  float f = 1000.0f;
  for (uint16_t layer = 3; layer < kLogicalLayers; ++layer) {
    p.entries.push_back({layer, 1, f--});
    p.entries.push_back({layer, 0, f--});
  }
  return p;
}

struct Loaded {
  testing::TempDir dir;
  std::string path;
  ScriptedFactory factory{test_descriptor(), 4};
  settings::GgufIdentity identity;
};

std::unique_ptr<Loaded> prepare(uint32_t extra_tokens = 0) {
  auto l = std::make_unique<Loaded>();
  l->path = write_image(l->dir, extra_tokens);
  auto id = settings::compute_model_fingerprint(l->path);
  EXPECT_TRUE(id) << id.error().message();
  l->identity = *id;
  return l;
}

TEST(ModelSession, LogicalProfileIsCompactedToStoreRowsAndSeeded) {
  auto l = prepare();
  ::testing::internal::CaptureStderr();
  auto engine = open_model(l->path, BackendSelection(l->identity, l->factory), {},
                           logical_profile(l->identity), false);
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(engine) << engine.error().message;
  EXPECT_EQ(err, "frequency profile: compacted 43 logical layers to 40 MoE rows\n");
  ASSERT_EQ(l->factory.script->seed_calls, 1);
  ASSERT_EQ(l->factory.script->layer_offsets.size(), kMoeRows + 1);
  EXPECT_EQ(l->factory.script->layer_offsets.back(), 2 * kMoeRows);
  EXPECT_EQ(l->factory.script->expert_ids[0], 1);  // most frequent first within a row
}

TEST(ModelSession, SeedingWithoutProfileFollowsTheFlag) {
  for (bool seed : {false, true}) {
    auto l = prepare();
    auto engine = open_model(l->path, BackendSelection(l->identity, l->factory), {}, {}, seed);
    ASSERT_TRUE(engine) << engine.error().message;
    EXPECT_EQ(l->factory.script->seed_calls, seed ? 1 : 0);
    EXPECT_FALSE(l->factory.script->seeded_with_plan);
  }
}

TEST(ModelSession, SessionAndVocabularyMismatchesFail) {
  auto l = prepare();
  auto other = test_descriptor();
  other.backend_id = "impostor";
  l->factory.report_session_as(other);
  auto wrong_session =
      open_model(l->path, BackendSelection(l->identity, l->factory), {}, {}, false);
  ASSERT_FALSE(wrong_session);
  EXPECT_EQ(wrong_session.error().message, "backend test-backend returned a session for impostor");
  EXPECT_FALSE(wrong_session.error().kind);

  auto longer = prepare(1);
  auto vocab =
      open_model(longer->path, BackendSelection(longer->identity, longer->factory), {}, {}, false);
  ASSERT_FALSE(vocab);
  EXPECT_EQ(vocab.error().message,
            "tokenizer vocabulary size 5 does not match backend model size 4");
}

TEST(ModelSession, ModelTheBackendCannotLoadIsRefusedBeforeLoading) {
  auto l = prepare();
  auto d = test_descriptor();
  d.quantization_profile = "other-profile";
  ScriptedFactory refusing(d, 4);
  auto result = open_model(l->path, BackendSelection(l->identity, refusing), {}, {}, true);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message,
            "backend test-backend cannot load architecture qwen35moe, quantization "
            "Some(\"test-profile-v1\"), GGUF v3, pack Some(1)");
  EXPECT_EQ(refusing.script->seed_calls, 0);
}

TEST(NativeEngine, TokenLookupsAndBackendErrorsPassThrough) {
  auto l = prepare();
  auto engine = open_model(l->path, BackendSelection(l->identity, l->factory), {}, {}, false);
  ASSERT_TRUE(engine) << engine.error().message;
  EXPECT_EQ(engine->token_text(-1), "");
  EXPECT_EQ(engine->token_text(4), "");  // the vocabulary size
  EXPECT_EQ(engine->token_text(2), "");  // a valid id whose text is empty
  EXPECT_EQ(engine->token_text(3), "<|end|>");
  EXPECT_EQ(engine->token_id("zzz"), std::nullopt);
  EXPECT_EQ(engine->token_id("<|end|>"), 3u);
  EXPECT_EQ(engine->descriptor().backend_id, "test-backend");

  EXPECT_TRUE(engine->seed_cache_from_profile(nullptr));
  EXPECT_EQ(l->factory.script->seed_calls, 1);
}

TEST(NativeEngine, CancelledPrefillKeepsKindAndMessage) {
  testing::TempDir dir;
  auto d = test_descriptor();
  auto script = std::make_shared<testing::BackendScript>();
  script->prefill_error =
      NativeEngineError::of(NativeErrorKind::Cancelled, "prefill was cancelled");
  auto backend = std::make_unique<testing::ScriptedBackend>(d, 4, script);
  ScriptedFactory factory(d, 4);
  NativeEngine engine({}, BackendSelection({}, factory), testing::make_tokenizer({}, {}),
                      std::move(backend), 4);
  auto result = engine.prefill({1, 2}, 0);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, NativeErrorKind::Cancelled);
  EXPECT_EQ(result.error().message, "prefill was cancelled");
}

TEST(NativeEngine, PrefillAtPassesTokensPositionAndAnswersThrough) {
  auto d = test_descriptor();
  ScriptedFactory factory(d, 4);
  auto script = factory.script;
  script->next = [](const auto&) { return TokenId{2}; };
  NativeEngine engine({}, BackendSelection({}, factory), testing::make_tokenizer({}, {}),
                      std::make_unique<testing::ScriptedBackend>(d, 4, script), 4);

  auto logits = engine.prefill_at({1, 3}, 5);
  ASSERT_TRUE(logits) << logits.error().message;
  ASSERT_TRUE(logits->has_value());
  EXPECT_EQ(**logits, (std::vector<float>{0, 0, 10, 0}));
  ASSERT_EQ(script->prefills.size(), 1u);
  EXPECT_EQ(script->prefills[0].first, (std::vector<TokenId>{1, 3}));
  EXPECT_EQ(script->prefills[0].second, 5);

  script->decline_prefill = true;
  auto declined = engine.prefill_at({1}, 0);
  ASSERT_TRUE(declined);
  EXPECT_FALSE(declined->has_value());

  script->prefill_error = NativeEngineError::of(NativeErrorKind::ResourceExhausted, "no room");
  auto failed = engine.prefill_at({1}, 0);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, NativeErrorKind::ResourceExhausted);
  EXPECT_EQ(failed.error().message, "no room");
}

}  // namespace
}  // namespace parvelin
