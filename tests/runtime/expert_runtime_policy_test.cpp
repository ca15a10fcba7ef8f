// Host-RAM preload policy, next-layer backfill through the runtime, the default prefill window
// and cache-aware routing against the runtime's residency.
#include <gtest/gtest.h>

#include <thread>

#include "runtime/expert_runtime.h"
#include "runtime/runtime_fixture.h"

namespace parvelin::runtime {
namespace {

using testing::args;
using testing::kExperts;
using testing::RuntimeFixture;
using testing::store_spec;

class ExpertRuntimePolicy : public RuntimeFixture {
 protected:
  std::string init(ExpertRuntime& runtime, const CacheInitArgs& a,
                   RuntimeResult<CacheInitResult>* out = nullptr) {
    ::testing::internal::CaptureStderr();
    auto result = runtime.init_expert_cache(a, false);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(result || out != nullptr) << result.error().message;
    if (out != nullptr) *out = std::move(result);
    return log;
  }
  static bool staged_tier_available(const ExpertRuntime& runtime) {
    const ExpertCacheState* state = runtime.cache_state();
    return state != nullptr && state->cache->backend().host_tier() != nullptr;
  }
};

TEST_F(ExpertRuntimePolicy, UnifiedMemorySkipsPreloadAndBackfill) {
  struct Case {
    const char* preload;
    const char* backfill;
    std::string present;
    std::string absent;
  };
  const std::vector<Case> cases = {
      {"auto", "0",
       "GPU: expert_host_tier_preload policy=auto status=skipped reason=unified_memory\n",
       "expert_next_layer_backfill"},
      {"1", "0", "", "expert_host_tier_preload"},
      {"1", "1", "GPU: expert_next_layer_backfill status=skipped reason=host_preload_inactive\n",
       "expert_host_tier_preload"},
  };
  for (const Case& c : cases) {
    overlay_ = settings::SettingsOverlay();
    overlay_.insert("DORV_EXPERT_PRELOAD_RAM", c.preload);
    overlay_.insert("DORV_NEXT_LAYER_BACKFILL", c.backfill);
    auto runtime = open();
    const std::string log = init(*runtime, args(-1));
    if (!c.present.empty()) {
      EXPECT_NE(log.find(c.present), std::string::npos) << log;
    }
    EXPECT_EQ(log.find(c.absent), std::string::npos) << log;
    EXPECT_FALSE(runtime->has_backfill());
  }
}

TEST_F(ExpertRuntimePolicy, StagedPreloadFillsTheTierAndBackfillRequestsTheNextMoeLayer) {
  use_device(false);
  overlay_.insert("DORV_EXPERT_PRELOAD_RAM", "1");
  overlay_.insert("DORV_NEXT_LAYER_BACKFILL", "1");
  overlay_.insert("DORV_NEXT_LAYER_BACKFILL_H2D_GIBS", "1");  // 1 ms moves 64 KiB: 16 experts
  auto runtime = open();
  RuntimeResult<CacheInitResult> result = runtime_fail(0, "");
  const std::string log = init(*runtime, args(-1), &result);
  if (!result && result.error().message.find("host source tier") != std::string::npos) {
    GTEST_SKIP() << "this machine has too little memory for a host tier";
  }
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_NE(log.find("GPU: expert_host_tier_preload chunks=24 bytes_mib=0 status=loading\n"),
            std::string::npos);
  EXPECT_NE(log.find("GPU: expert_host_tier_preload loaded MoE layer 3/3\n"), std::string::npos);
  EXPECT_NE(log.find("loaded_chunks=24 already_resident_chunks=0 bytes_read_mib=0"),
            std::string::npos);
  ASSERT_TRUE(runtime->has_backfill());
  EXPECT_EQ(runtime->cache_state()->cache->backend().host_tier()->ready_entries(), 24u);

  // Layer 0's next MoE layer is 2; from layer 5 the search wraps to layer 0.
  const int32_t routed2[] = {4, 6, 7};
  const float scores2[] = {0.1f, 0.9f, 0.5f};
  runtime->backfill_observe_routes(2, routed2, scores2);
  const int32_t routed0[] = {1};
  runtime->backfill_observe_routes(0, routed0, {});
  runtime->backfill_record_layer_time(0, 0, 1000000);
  runtime->backfill_record_layer_time(5, 0, 1000000);
  ASSERT_TRUE(runtime->next_layer_backfill(0));
  ASSERT_TRUE(runtime->next_layer_backfill(5));
  const auto& stats = runtime->cache_state()->cache->stats();
  EXPECT_EQ(stats.totals.prefetch_requests, 4u);
  EXPECT_EQ(stats.totals.bytes_read, 0u);  // every load copied from host RAM
  for (auto [layer, expert] : {std::pair{2, 4}, {2, 6}, {2, 7}, {0, 1}}) {
    EXPECT_TRUE(*runtime->expert_is_loading_or_resident(layer, expert)) << layer << "/" << expert;
  }
  EXPECT_TRUE(runtime->backfill()->queues[2].entries.empty());
}

TEST_F(ExpertRuntimePolicy, DefaultPrefillWindowForTheLargeShape) {
  use_device(false);
  std::vector<uint32_t> layers(43);
  for (uint32_t l = 0; l < 43; ++l) layers[l] = l;
  path_ = write_image(store_spec(layers, 256, 256), "wide.gguf");
  overlay_.insert("DORV_EXPERT_PRELOAD_RAM", "1");
  overlay_.insert("DORV_NEXT_LAYER_BACKFILL", "1");
  auto runtime = open();
  CacheInitArgs a = args(1, uint64_t{1} << 30);
  a.model_layers = 43;
  a.experts_per_layer = 256;
  RuntimeResult<CacheInitResult> result = runtime_fail(0, "");
  const std::string log = init(*runtime, a, &result);
  if (!result && result.error().message.find("host source tier") != std::string::npos) {
    GTEST_SKIP() << "this machine has too little memory for a host tier";
  }
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->slots_per_layer, 64u);
  EXPECT_EQ(result->actual_bytes, 256u * 640);
  EXPECT_NE(log.find("GPU: expert_prefill_window_cache experts_per_layer=64 window_layers=10 "
                     "actual_mib=0 status=enabled\n"),
            std::string::npos);
  const ExpertCacheState* state = runtime->cache_state();
  ASSERT_TRUE(state->window_cache);
  EXPECT_EQ(state->cache->namespace_stats(*state->window_cache).tier_budget, 256u * 640);

  // 64 of 256 slots per row is partial coverage: seeding needs a plan; it fills the first 10
  // rows of the window with their first 64 experts.
  auto seeded = runtime->seed_expert_cache(std::nullopt, std::nullopt);
  ASSERT_FALSE(seeded);
  std::vector<uint16_t> ids;
  std::vector<uint32_t> offsets{0};
  for (uint32_t r = 0; r < 43; ++r) {
    for (uint16_t e = 0; e < 64; ++e) ids.push_back(e);
    offsets.push_back(static_cast<uint32_t>(ids.size()));
  }
  ::testing::internal::CaptureStderr();
  seeded = runtime->seed_expert_cache(std::span<const uint16_t>(ids),
                                      std::span<const uint32_t>(offsets));
  const std::string window_log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(seeded) << seeded.error().message;
  EXPECT_EQ(*seeded, 640);
  EXPECT_NE(window_log.find("gpu_seed: seeded 640/640 shared prefill-window slots ("),
            std::string::npos);
  ASSERT_TRUE(runtime->prefill_window_advance(0));
  ASSERT_TRUE(runtime->prefill_window_prepare(0));  // asks for row 10, evicting older rows
}

TEST_F(ExpertRuntimePolicy, CarSubstitutesResidentExperts) {
  overlay_.insert("DORV_CAR_THRESHOLD", "0.5");
  auto runtime = open();
  std::vector<int32_t> ids{0};
  std::vector<float> weights{1.0f};
  std::vector<float> scores{0.5f, 0.4f, 0.45f, 0, 0, 0, 0, 0};
  std::vector<uint8_t> miss{1};
  car::CarRoute route{ids,
                      weights,
                      scores,
                      miss,
                      0,
                      static_cast<int32_t>(kExperts),
                      static_cast<int32_t>(kExperts),
                      1.0f,
                      false};
  car::CarOutcome outcome;
  EXPECT_EQ(runtime->car_substitute_resident(route, outcome), 0u);  // no cache yet
  init(*runtime, args(-1));
  const int32_t resident[] = {1};
  ASSERT_TRUE(runtime->acquire_experts(0, resident));
  runtime->release_held_leases();
  EXPECT_EQ(runtime->car_substitute_resident(route, outcome), 1u);
  EXPECT_EQ(ids[0], 1);  // expert 2 scores higher but is not resident
  EXPECT_EQ(miss[0], 0);
  EXPECT_EQ(runtime->car().car_nvme_avoided, 1u);
}

}  // namespace
}  // namespace parvelin::runtime
