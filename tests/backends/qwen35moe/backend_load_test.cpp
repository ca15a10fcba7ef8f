// The Qwen backend on the narrow decode image and the emulated GPU: the expert placement and its
// lines, the refusal of too small a cache, the direct table, the decode position and
// failed-token rules, prefix checkpoints and restores, statistics and frequency telemetry.
#include <gtest/gtest.h>

#include <numeric>

#include "backends/qwen35moe/gpu/q35_gpu_decode.h"
#include "gpu/emu/control.h"
#include "qwen_backend_fixture.h"
#include "support/qwen_test_image.h"
#include "support/temp_dir.h"

namespace parvelin::qwen35moe::testing {
namespace {

using parvelin::testing::kQwenDecodeTestShape;
using parvelin::testing::TempDir;
using parvelin::testing::write_qwen_test_image;


// One image written per suite is shared by every test, while device memory and the GPU table are
// rebuilt before each test.
class QwenBackendTiny : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    image_ = write_qwen_test_image(dir_->path().string(), kQwenDecodeTestShape, 4);
  }
  static void TearDownTestSuite() {
    // Frees the suite's temporary directory object and clears the pointer.
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    // An integrated device with room for every expert and no reserve: direct placement.
    device_memory() = DeviceMemory{1024 * kMiB, 2048 * kMiB, true};
    // A fresh table per test keeps an entry replaced by one test, such as logits, out of the next.
    table_ = table_with_device_memory();
  }
  // Clears injected emulator failures so that one left armed cannot leak into a later test.
  void TearDown() override { emu::clear_failures(); }

  // The cache reserve defaults to 0 MiB, and each extra setting overrides or adds a key.
  Loaded load(Settings extra = {}) {
    Settings s{{"DORV_CACHE_RESERVE_MB", "0"}};
    for (const auto& [k, v] : extra) s[k] = v;
    return load_backend(image_, QwenBackendConfig{kQwenDecodeTestShape, &table_}, s);
  }

  static TempDir* dir_;
  static std::string image_;
  QwenGpuTable table_;
};
TempDir* QwenBackendTiny::dir_ = nullptr;
std::string QwenBackendTiny::image_;

// Throws on failure so that tests can compare returned logits directly; gtest reports the
// exception as a failure.
std::vector<float> step(Backend& b, TokenId token, int32_t position) {
  auto logits = b.forward(token, position);
  if (!logits) throw std::runtime_error(logits.error().message);
  return std::move(*logits);
}

TEST_F(QwenBackendTiny, EveryExpertFittingIsPlacedDirectlyAndCountedAsHits) {
  Loaded l = load();
  ASSERT_TRUE(l.backend) << l.backend.error().message << "\n" << l.log;
  // Three lines are expected: the request, the selection and the direct table.
  const auto lines = lines_with(l.log, "GPU: qwen_expert");
  ASSERT_EQ(lines.size(), 3u) << l.log;
  EXPECT_EQ(lines[0],
            "GPU: qwen_expert_placement requested=Device integrated=true expert_mib=12 "
            "configured_reserve_mib=0 effective_reserve_mib=0 hip_free_mib=1024 "
            "hip_total_mib=2048 capacity_mib=1024");
  EXPECT_EQ(lines[1],
            "GPU: qwen_expert_placement selected=Some(HbmStaged) tier=Some(Hbm) "
            "slots_per_layer=256 actual_mib=12");
  EXPECT_EQ(lines[2], "GPU: qwen_expert_table placement=direct");
  QwenBackend& b = l.qwen();
  EXPECT_TRUE(b.all_resident());
  EXPECT_EQ(b.vocab_size(), kQwenDecodeTestShape.vocab);
  EXPECT_EQ(b.context_size(), kQwenDecodeTestShape.context) << "8192 by default, cut to the shape";

  const CacheStats before = b.cache_stats();
  for (int32_t p = 0; p < 3; ++p) step(b, TokenId(1 + p), p);
  const CacheStats after = b.cache_stats();
  // Each of the 3 steps routes 8 experts in every layer, and with direct placement all of them are
  // hits.
  EXPECT_EQ(after.hits - before.hits, 3u * kQwenDecodeTestShape.layers * 8u);
  EXPECT_EQ(after.misses, before.misses);
  EXPECT_EQ(after.car_substitutions, 0u);
}

TEST_F(QwenBackendTiny, TooFewCacheSlotsPerLayerAreRefused) {
  struct Case {
    const char* name;
    uint64_t free;
    Settings settings;
    const char* message;
  } cases[] = {
      {"seven slots", 7 * kSlotRow + 100, {},
       "Qwen requires at least 8 expert cache slots per layer; initialized 7"},
      {"cache off", 1024 * kMiB, {{"DORV_CACHE_MB", "0"}},
       "Qwen requires at least 8 expert cache slots per layer; initialized 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A non-integrated device, which the request line reports as integrated=false.
    device_memory() = DeviceMemory{c.free, 1024 * kMiB, false};
    Loaded l = load(c.settings);
    ASSERT_FALSE(l.backend);
    EXPECT_EQ(l.backend.error().message, c.message);
    EXPECT_EQ(l.backend.error().kind, NativeErrorKind::ResourceExhausted);
    const auto lines = lines_with(l.log, "GPU: qwen_expert_placement");
    ASSERT_EQ(lines.size(), 1u) << l.log;
    // Only the request line is logged before the refusal.
    EXPECT_NE(lines[0].find("requested=Auto integrated=false"), std::string::npos) << lines[0];
  }
}

TEST_F(QwenBackendTiny, ExpertsThroughTheCacheGiveTheDirectTablesLogits) {
  Loaded direct = load();
  ASSERT_TRUE(direct.backend) << direct.log;
  // The second load sees a discrete device, so it streams experts instead of placing them
  // directly.
  device_memory() = DeviceMemory{1024 * kMiB, 2048 * kMiB, false};
  Loaded streamed = load({{"DORV_CACHE_MB", "1"}});  // 20 slots of each layer
  ASSERT_TRUE(streamed.backend) << streamed.backend.error().message << "\n" << streamed.log;
  EXPECT_FALSE(streamed.qwen().all_resident());
  EXPECT_EQ(lines_with(streamed.log, "GPU: qwen_expert_table").size(), 0u);
  for (int32_t p = 0; p < 3; ++p) {
    SCOPED_TRACE(p);
    // Streamed and direct logits must be exactly equal, not just close.
    EXPECT_EQ(step(streamed.qwen(), TokenId(7 + p), p), step(direct.qwen(), TokenId(7 + p), p));
  }
  const CacheStats stats = streamed.qwen().cache_stats();
  EXPECT_GT(stats.misses, 0u);
  // At least 8 lookups per layer per step, 3 steps in all.
  EXPECT_EQ(stats.hits + stats.misses >= 3u * kQwenDecodeTestShape.layers * 8u, true);
}

TEST_F(QwenBackendTiny, ForwardMustContinueAtTheHeldPosition) {
  Loaded l = load();
  ASSERT_TRUE(l.backend) << l.log;
  QwenBackend& b = l.qwen();
  for (int32_t p = 0; p < 4; ++p) step(b, TokenId(3 + p), p);
  // After 4 steps the held position is 4; position 5 is refused as InvalidInput, the session stays
  // healthy, and position 4 then succeeds.
  auto wrong = b.forward(9, 5);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message, "Qwen recurrent state expects position 4, got 5");
  EXPECT_EQ(wrong.error().kind, NativeErrorKind::InvalidInput);
  EXPECT_FALSE(b.poisoned());
  EXPECT_TRUE(b.forward(9, 4));
}

// Arms a failure of the logits copy of the next LM head.
bool& fail_next_head() {
  static bool armed = false;
  return armed;
}

// Installed as table_.logits: when armed it makes the next hipMemcpyAsync in the emulator fail
// once, then runs the real logits call.
int32_t failing_logits(QwenGpuContext* ctx, float* out, int32_t vocab) {
  if (fail_next_head()) {
    fail_next_head() = false;
    emu::inject_failure("hipMemcpyAsync", hipErrorLaunchFailure, 1);
  }
  return q35_gpu_logits(ctx, out, vocab);
}

TEST_F(QwenBackendTiny, AFailedTokenRefusesEveryStepUntilReset) {
  table_.logits = failing_logits;
  Loaded l = load();
  ASSERT_TRUE(l.backend) << l.log;
  QwenBackend& b = l.qwen();
  const std::vector<float> first = step(b, 5, 0);
  fail_next_head() = true;
  auto failed = b.forward(6, 1);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message.rfind("Qwen backend LM head failed: copy logits: ", 0), 0u)
      << failed.error().message;
  EXPECT_EQ(failed.error().kind, NativeErrorKind::ExecutionFailed);
  EXPECT_TRUE(b.poisoned());

  const std::string refused = "Qwen session has a partial failed token; reset it before continuing";
  // Positions 1 and 2 get the same refusal, so the position does not matter while the session is
  // poisoned.
  for (int32_t position : {1, 2}) {
    auto again = b.forward(6, position);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, refused);
  }
  auto prefill = b.prefill({6, 7}, 1, std::nullopt);
  ASSERT_FALSE(prefill);
  EXPECT_EQ(prefill.error().message, refused);
  auto checkpoint = b.checkpoint_prefix();
  ASSERT_FALSE(checkpoint);
  EXPECT_EQ(checkpoint.error().message, "cannot checkpoint a poisoned Qwen session");

  // A reset clears the poison, and the first step then reproduces the first logits.
  ASSERT_TRUE(b.reset());
  EXPECT_FALSE(b.poisoned());
  EXPECT_EQ(step(b, 5, 0), first) << "a reset starts from a clean state";
}

TEST_F(QwenBackendTiny, RestoringAPrefixOfAFailedTokenStartsOver) {
  table_.logits = failing_logits;
  Loaded l = load();
  ASSERT_TRUE(l.backend) << l.log;
  QwenBackend& b = l.qwen();
  step(b, 5, 0);
  fail_next_head() = true;
  ASSERT_FALSE(b.forward(6, 1));
  // Keeping 100 past the held position is accepted here because a poisoned session starts over at
  // 0, unlike the healthy refusal of 7 below.
  auto kept = b.restore_prefix(100);
  ASSERT_TRUE(kept) << kept.error().message;
  EXPECT_EQ(*kept, 0u);
  EXPECT_FALSE(b.poisoned());
  EXPECT_EQ(b.position(), 0);
}

TEST_F(QwenBackendTiny, CheckpointRestoreAndReplayGiveTheStraightRunsLogits) {
  Loaded l = load();
  ASSERT_TRUE(l.backend) << l.log;
  QwenBackend& b = l.qwen();
  const std::vector<TokenId> tokens = {11, 22, 33, 44, 55, 66};
  std::vector<std::vector<float>> straight;
  for (int32_t p = 0; p < 3; ++p) straight.push_back(step(b, tokens[p], p));
  // Checkpoint taken at position 3.
  ASSERT_TRUE(b.checkpoint_prefix());
  for (int32_t p = 3; p < 5; ++p) straight.push_back(step(b, tokens[p], p));

  // 7 lies past the held position 5, so it is refused.
  auto beyond = b.restore_prefix(7);
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().message, "cannot retain Qwen prefix 7 from position 5");
  EXPECT_EQ(beyond.error().kind, NativeErrorKind::InvalidInput);
  EXPECT_EQ(*b.restore_prefix(5), 5u) << "keeping everything calls nothing";

  // Keeping 4 returns the checkpoint at 3: the result is the position actually kept, which may be
  // below the request.
  auto kept = b.restore_prefix(4);
  ASSERT_TRUE(kept) << kept.error().message;
  EXPECT_EQ(*kept, 3u) << "back to the checkpoint at 3, from where the caller replays";
  for (int32_t p = 3; p < 5; ++p) {
    SCOPED_TRACE(p);
    EXPECT_EQ(step(b, tokens[p], p), straight[p]);
  }
  const std::vector<float> next = step(b, tokens[5], 5);

  // The same continuation from a fresh instance.
  Loaded fresh = load();
  ASSERT_TRUE(fresh.backend) << fresh.log;
  std::vector<float> expected;
  // A straight run over positions 0..5 keeps only the last step's logits.
  for (int32_t p = 0; p < 6; ++p) expected = step(fresh.qwen(), tokens[p], p);
  EXPECT_EQ(next, expected);

  EXPECT_EQ(*b.restore_prefix(0), 0u) << "keep 0 on a healthy model runs the GPU restore";
  EXPECT_EQ(step(b, tokens[0], 0), straight[0]);
}

TEST_F(QwenBackendTiny, FrequencyCountersCountEveryRoutedExpertOfADecodeStep) {
  Loaded l = load();
  ASSERT_TRUE(l.backend) << l.log;
  QwenBackend& b = l.qwen();
  // Layers × 256 experts.
  const auto shape = std::make_pair(kQwenDecodeTestShape.layers, 256u);
  EXPECT_EQ(*b.expert_frequency_shape(), shape);
  auto before = b.expert_frequency();
  // Counts stay unavailable until telemetry is enabled.
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().message, "Qwen expert-frequency telemetry is not enabled");
  ASSERT_TRUE(b.enable_expert_frequency());
  EXPECT_EQ(*b.expert_frequency(), std::vector<uint32_t>(kQwenDecodeTestShape.layers * 256, 0));
  EXPECT_EQ(*b.expert_frequency_shape(), shape);
  step(b, 3, 0);
  ASSERT_TRUE(b.enable_expert_frequency()) << "enabling twice keeps the counts";
  const std::vector<uint32_t> counts = *b.expert_frequency();
  for (uint32_t layer = 0; layer < kQwenDecodeTestShape.layers; ++layer) {
    const auto first = counts.begin() + layer * 256;
    // One step routes 8 experts per layer, so each layer's 256 counters sum to 8.
    EXPECT_EQ(std::accumulate(first, first + 256, 0u), 8u) << "layer " << layer;
  }
  ASSERT_TRUE(b.reset());
  EXPECT_EQ(*b.expert_frequency(), counts) << "a reset keeps the counters";
}

TEST_F(QwenBackendTiny, PromptLengthAndContextSettings) {
  // The 500000 request is cut to the shape's context.
  Loaded l = load({{"DORV_CTX_SIZE", "500000"}});
  ASSERT_TRUE(l.backend) << l.log;
  QwenBackend& b = l.qwen();
  EXPECT_EQ(b.context_size(), kQwenDecodeTestShape.context);
  // 2^31 is one past the largest int32.
  auto too_long = b.set_prompt_length(2147483648u);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().message, "Qwen prompt length exceeds i32");
  EXPECT_TRUE(b.set_prompt_length(0));

  // Only "0" or "1" is accepted, so "true" fails the load.
  Loaded bad = load({{"DORV_QWEN_GQA_SPLIT", "true"}});
  ASSERT_FALSE(bad.backend);
  EXPECT_EQ(bad.backend.error().message, "DORV_QWEN_GQA_SPLIT must be 0 or 1");
  EXPECT_EQ(bad.backend.error().kind, NativeErrorKind::InvalidInput);
}

}  // namespace
}  // namespace parvelin::qwen35moe::testing
