// Host-RAM preload policy, next-layer backfill through the runtime, the default prefill window
// and cache-aware routing against the runtime's residency.
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "mem/host_tier_sizing.h"
#include "runtime/expert_runtime.h"
#include "runtime/runtime_fixture.h"

namespace parvelin::runtime {
namespace {

using testing::args;
using testing::ExpertStoreSpec;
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

// The default window of the large shape (43 MoE rows of 256 experts, no window settings) against
// the device, the host-preload mode and the host tier: a window only on a staged device with the
// preload on, and with preload "auto" only when the tier can take the whole expert store; an
// explicit window whatever the rest.
TEST_F(ExpertRuntimePolicy, DefaultPrefillWindowFollowsDeviceAndHostPreload) {
  const std::optional<uint64_t> tier = mem::host_tier_capacity_from_file(mem::kProcMeminfo);
  std::vector<uint32_t> layers(43);
  for (uint32_t l = 0; l < 43; ++l) layers[l] = l;
  const std::string small = write_image(store_spec(layers, 256, 256), "small.gguf");
  // A store larger than this machine's whole memory, so larger than any host tier; a sparse file.
  const uint64_t total =
      static_cast<uint64_t>(sysconf(_SC_PHYS_PAGES)) * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  const uint64_t big_stride = (total / (43 * 256) / 4096 + 1) * 4096;
  ExpertStoreSpec big_spec = store_spec(layers, 256, big_stride);
  big_spec.hole_rows = true;
  const std::string big = write_image(big_spec, "big.gguf");

  struct Case {
    const char* name;
    bool staged;
    std::vector<std::pair<std::string, std::string>> settings;
    bool big_store;
    bool needs_tier;  // skipped on a machine too small for a host tier
    bool window;
    std::string line;  // part of the log (a tier smaller than the store: the skipped preload)
  };
  const std::vector<Case> cases = {
      {"staged_preload_on",
       true,
       {{"DORV_EXPERT_PRELOAD_RAM", "1"}, {"DORV_NEXT_LAYER_BACKFILL", "1"}},
       false,
       true,
       true,
       "GPU: expert_prefill_window_cache experts_per_layer=64 window_layers=10"},
      {"staged_preload_auto_tier_fits",
       true,
       {{"DORV_EXPERT_PRELOAD_RAM", "auto"}, {"DORV_NEXT_LAYER_BACKFILL", "1"}},
       false,
       true,
       true,
       "GPU: expert_prefill_window_cache experts_per_layer=64 window_layers=10"},
      {"staged_preload_auto_tier_smaller_than_store",
       true,
       {{"DORV_EXPERT_PRELOAD_RAM", "auto"}, {"DORV_NEXT_LAYER_BACKFILL", "1"}},
       true,
       false,
       false,
       "GPU: expert_host_tier_preload policy=auto "},
      {"unified_preload_on",
       false,
       {{"DORV_EXPERT_PRELOAD_RAM", "1"}, {"DORV_NEXT_LAYER_BACKFILL", "1"}},
       false,
       false,
       false,
       ""},
      {"staged_preload_off", true, {{"DORV_NEXT_LAYER_BACKFILL", "1"}}, false, false, false, ""},
      {"staged_backfill_off", true, {{"DORV_EXPERT_PRELOAD_RAM", "1"}}, false, true, false, ""},
      {"explicit_on_unified_without_preload",
       false,
       {{"DORV_DS4_PREFILL_WINDOW_K", "4"}, {"DORV_DS4_PREFILL_WINDOW_LAYERS", "2"}},
       false,
       false,
       true,
       "GPU: expert_prefill_window_cache experts_per_layer=4 window_layers=2"},
      {"turned_off",
       true,
       {{"DORV_DS4_PREFILL_WINDOW", "off"},
        {"DORV_DS4_PREFILL_WINDOW_K", "4"},
        {"DORV_DS4_PREFILL_WINDOW_LAYERS", "2"},
        {"DORV_EXPERT_PRELOAD_RAM", "1"},
        {"DORV_NEXT_LAYER_BACKFILL", "1"}},
       false,
       true,
       false,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_tier && !tier) continue;
    use_device(!c.staged);
    overlay_ = settings::SettingsOverlay();
    for (const auto& [name, value] : c.settings) overlay_.insert(name, value);
    path_ = c.big_store ? big : small;
    auto runtime = open();
    ASSERT_TRUE(runtime);
    // A target budget: the sizing mode must not stand in for the preload mode. Room for one
    // slot per row of the large store, or every expert of the small one.
    const uint64_t stride = c.big_store ? big_stride : 256;
    const uint64_t wanted = c.big_store ? 43 * stride : 43 * 256 * stride;
    CacheInitArgs a = args(int32_t((wanted >> 20) + 1), 2 * wanted + (uint64_t{4} << 20));
    a.model_layers = 43;
    a.experts_per_layer = 256;
    RuntimeResult<CacheInitResult> result = runtime_fail(0, "");
    const std::string log = init(*runtime, a, &result);
    ASSERT_TRUE(result) << result.error().message;
    const ExpertCacheState* state = runtime->cache_state();
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(state->window_active, c.window ? 1u : 0u);
    EXPECT_EQ(state->window_cache.has_value(), c.window);
    if (!c.window) {
      EXPECT_EQ(state->namespaces.size(), 43u);
    }
    EXPECT_NE(log.find(c.line), std::string::npos) << log;
  }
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
