#include "runtime/expert_runtime.h"

#include <gtest/gtest.h>

#include <cstring>

#include "runtime/runtime_fixture.h"
#include "runtime/runtime_settings.h"

namespace parvelin::runtime {
namespace {

using testing::args;
using testing::ExpertStoreSpec;
using testing::kExperts;
using testing::kStride;
using testing::RuntimeFixture;
using testing::store_spec;

class ExpertRuntimeTest : public RuntimeFixture {
 protected:
  std::string init_log(ExpertRuntime& runtime, const CacheInitArgs& a,
                       RuntimeResult<CacheInitResult>* out = nullptr) {
    ::testing::internal::CaptureStderr();
    auto result = runtime.init_expert_cache(a, false);
    std::string log = ::testing::internal::GetCapturedStderr();
    if (out != nullptr) *out = std::move(result);
    return log;
  }
};

TEST_F(ExpertRuntimeTest, OpenRejectsStoresThatDoNotMatchTheFile) {
  struct Case {
    const char* name;
    ExpertStoreSpec spec;
    std::string message;
  };
  ExpertStoreSpec strides = store_spec({0, 3});
  strides.rows[1].row.expert_stride = 2 * kStride;
  std::vector<Case> cases = {
      {"stride", strides, "expert runtime: logical layer 3 has stride 8192, expected 4096"},
      {"duplicate", store_spec({1, 1}), "expert runtime: duplicate logical layer 1"},
      {"damaged_layer_number", store_spec({0, 4000000000u}),
       "expert runtime: logical layer 4000000000 exceeds the supported 65536 layers"},
  };
  for (const Case& c : cases) {
    const std::string path = write_image(c.spec, std::string(c.name) + ".gguf");
    auto runtime = ExpertRuntime::open_expert_source(path);
    ASSERT_FALSE(runtime) << c.name;
    EXPECT_EQ(runtime.error().code, kCodeStore) << c.name;
    EXPECT_EQ(runtime.error().message, c.message) << c.name;
  }
}

TEST_F(ExpertRuntimeTest, StoreRowsAreReportedInStoreOrder) {
  auto runtime = open();
  ASSERT_TRUE(runtime);
  EXPECT_EQ(runtime->moe_rows(), 3u);
  EXPECT_EQ(runtime->expert_stride(), kStride);
  EXPECT_EQ(runtime->staging_ptrs().size(), 32u);
  auto row = runtime->store_row(2);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->logical_layer, 5u);
  EXPECT_EQ(row->n_experts, kExperts);
  EXPECT_EQ(row->expert_stride, kStride);
  auto bad = runtime->store_row(3);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "expert runtime: invalid store row 3");
}

TEST_F(ExpertRuntimeTest, DisabledCacheLogsAndRefusesASecondInit) {
  auto runtime = open();
  RuntimeResult<CacheInitResult> result = runtime_fail(0, "");
  const std::string log = init_log(*runtime, args(0, 100, 1000), &result);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->enabled, 0u);
  EXPECT_EQ(result->moe_layers, 3u);
  EXPECT_EQ(log,
            "GPU: expert_cache_sizing mode=disabled requested_mib=0 available_mib=0 reserve_mib=0 "
            "safe_mib=0 actual_mib=0 slots_per_layer=0 moe_layers=3 coverage_pct=0.0 "
            "status=disabled\n");
  auto again = runtime->init_expert_cache(args(-1), false);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "expert runtime: cache has already been initialized");
  const int32_t experts[] = {1};
  auto acquire = runtime->acquire_experts(0, experts);
  ASSERT_FALSE(acquire);
  EXPECT_EQ(acquire.error().code, kCodeCache);
  auto direct = runtime->read_experts_direct(0, experts);
  ASSERT_TRUE(direct) << direct.error().message;
}

TEST_F(ExpertRuntimeTest, BudgetBelowOneSlotPerRowIsInsufficient) {
  auto runtime = open();
  RuntimeResult<CacheInitResult> result = runtime_fail(0, "");
  const std::string log = init_log(*runtime, args(-1, 2 * kStride), &result);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, kCodeCache);
  EXPECT_EQ(result.error().message,
            "safe cache budget cannot provide one slot for each of 3 MoE layers");
  EXPECT_NE(log.find("mode=auto"), std::string::npos);
  EXPECT_NE(log.find("actual_mib=0 slots_per_layer=0 moe_layers=3"), std::string::npos);
  EXPECT_NE(log.find("status=insufficient\n"), std::string::npos);
  // A failed init can be retried.
  ASSERT_TRUE(runtime->init_expert_cache(args(-1), false));
}

// A token leases all its experts of a MoE layer at once: a cache with fewer slots per layer (or a
// prefill window with fewer slots than one token's experts of every layer) is refused at init
// instead of failing every token later.
TEST_F(ExpertRuntimeTest, CacheThatCannotHoldOneTokensExpertsIsRefused) {
  struct Case {
    const char* name;
    uint64_t slots_per_row;  // what the budget gives in normal mode
    uint32_t experts_per_token;
    std::vector<std::pair<std::string, std::string>> window;
    std::string message;  // empty: accepted
    std::string sizing;   // part of the sizing line
  };
  const std::vector<Case> cases = {
      {"two_slots_three_needed",
       2,
       3,
       {},
       "expert cache holds 2 slots per MoE layer but one token needs 3 experts in a layer; raise "
       "DORV_CACHE_MB (--cache-mb)",
       "actual_mib=0 slots_per_layer=2 moe_layers=3 coverage_pct=25.0 status=insufficient\n"},
      {"three_slots_three_needed", 3, 3, {}, "", "slots_per_layer=3 moe_layers=3"},
      {"no_floor_one_slot", 1, 0, {}, "", "slots_per_layer=1 moe_layers=3"},
      {"window_below_one_token",
       8,
       1,
       {{"DORV_DS4_PREFILL_WINDOW_K", "2"}, {"DORV_DS4_PREFILL_WINDOW_LAYERS", "1"}},
       "prefill-window cache holds 2 slots but one token needs 1 experts in each of 3 MoE "
       "layers; raise DORV_DS4_PREFILL_WINDOW_K or DORV_DS4_PREFILL_WINDOW_LAYERS",
       ""},
      {"window_holding_one_token",
       8,
       1,
       {{"DORV_DS4_PREFILL_WINDOW_K", "3"}, {"DORV_DS4_PREFILL_WINDOW_LAYERS", "1"}},
       "",
       "slots_per_layer=3 moe_layers=3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    overlay_ = settings::SettingsOverlay();
    for (const auto& [name, value] : c.window) overlay_.insert(name, value);
    auto runtime = open();
    CacheInitArgs a = args(-1, c.slots_per_row * 3 * kStride);
    a.experts_per_token = c.experts_per_token;
    RuntimeResult<CacheInitResult> result = runtime_fail(0, "");
    const std::string log = init_log(*runtime, a, &result);
    if (c.message.empty()) {
      ASSERT_TRUE(result) << result.error().message;
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().code, kCodeCache);
      EXPECT_EQ(result.error().message, c.message);
      EXPECT_EQ(runtime->cache_state(), nullptr);
    }
    EXPECT_NE(log.find(c.sizing), std::string::npos) << log;
  }
}

TEST_F(ExpertRuntimeTest, StagedDeviceLogsSizingAndBackendLines) {
  use_device(false);
  auto runtime = open();
  RuntimeResult<CacheInitResult> result = runtime_fail(0, "");
  // 1 MiB target, 3 MiB available less 1 MiB reserve: 256 slots clamp to 8 per row.
  const std::string log = init_log(*runtime, args(1, 3 << 20, 1 << 20), &result);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->enabled, 1u);
  EXPECT_EQ(result->slots_per_layer, kExperts);
  EXPECT_EQ(result->actual_bytes, 3 * kExperts * kStride);
  EXPECT_EQ(log,
            "GPU: expert_cache_sizing mode=target requested_mib=1 available_mib=3 reserve_mib=1 "
            "safe_mib=2 actual_mib=0 slots_per_layer=8 moe_layers=3 coverage_pct=100.0 "
            "status=ready\n"
            "GPU: expert_cache_backend kind=1 device=\"" +
                emu::DeviceConfig{}.name + "\"\n");
}

TEST_F(ExpertRuntimeTest, NamespacesFollowLogicalLayerOrderAndLeasesHoldExpertBytes) {
  auto runtime = open();
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(runtime->init_expert_cache(args(-1), false));
  ::testing::internal::GetCapturedStderr();
  const ExpertCacheState* state = runtime->cache_state();
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(state->layer_table, (std::vector<uint64_t>{0, kNoRow, 1, kNoRow, kNoRow, 2}));
  const int32_t ids[] = {6, 1};
  auto addresses = runtime->acquire_experts(5, ids);
  ASSERT_TRUE(addresses) << addresses.error().message;
  EXPECT_EQ(device_bytes((*addresses)[0]), expert_bytes(5, 6));
  EXPECT_EQ(device_bytes((*addresses)[1]), expert_bytes(5, 1));
  EXPECT_EQ(state->held_leases.size(), 2u);
  EXPECT_EQ(*runtime->expert_is_resident(5, 6), true);
  EXPECT_EQ(*runtime->expert_is_resident(5, 5), false);
  runtime->release_held_leases();
  EXPECT_TRUE(state->held_leases.empty());
  EXPECT_EQ(state->cache->stats().active_leases, 0u);
}

TEST_F(ExpertRuntimeTest, AcquireValidatesBeforeTouchingTheCache) {
  auto runtime = open();
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(runtime->init_expert_cache(args(-1), false));
  ::testing::internal::GetCapturedStderr();
  struct Case {
    int32_t layer;
    std::vector<int32_t> ids;
    std::string message;
  };
  const std::vector<Case> cases = {
      {0, std::vector<int32_t>(17, 0),
       "expert runtime: expected 1..=16 experts to acquire, got 17"},
      {0, {}, "expert runtime: expected 1..=16 experts to acquire, got 0"},
      {0, {1, 8}, "expert id 8 exceeds 8 experts"},
      {0, {-1}, "invalid expert id -1"},
      {1, {0}, "expert runtime: logical layer 1 has no cache namespace"},
      {9, {0}, "expert runtime: logical layer 9 has no cache namespace"},
  };
  for (const Case& c : cases) {
    auto result = runtime->acquire_experts(c.layer, c.ids);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, kCodeArgument);
    EXPECT_EQ(result.error().message, c.message);
  }
  EXPECT_EQ(runtime->cache_state()->cache->stats().totals.misses, 0u);
}

TEST_F(ExpertRuntimeTest, DirectReadsFillStagingBuffersWithExpertBytes) {
  auto runtime = open();
  const int32_t ids[] = {3, 3, 7};
  auto buffers = runtime->read_experts_direct(2, ids);
  ASSERT_TRUE(buffers) << buffers.error().message;
  ASSERT_EQ(buffers->size(), 3u);
  const auto expected = expert_bytes(2, 3);
  EXPECT_EQ(std::memcmp((*buffers)[0], expected.data(), kStride), 0);
  EXPECT_EQ(std::memcmp((*buffers)[1], expected.data(), kStride), 0);
  EXPECT_EQ(std::memcmp((*buffers)[2], expert_bytes(2, 7).data(), kStride), 0);

  const int32_t outside[] = {8};
  EXPECT_EQ(runtime->read_experts_direct(2, outside).error().message,
            "expert runtime: expert 8 is outside 8 experts at logical layer 2");
  const int32_t negative[] = {-2};
  EXPECT_EQ(runtime->read_experts_direct(2, negative).error().message,
            "expert runtime: invalid expert id -2");
  EXPECT_EQ(runtime->read_experts_direct(1, ids).error().message,
            "expert runtime: logical layer 1 has no expert row");
  const std::vector<int32_t> too_many(33, 0);
  EXPECT_EQ(runtime->read_experts_direct(0, too_many).error().message,
            "expert runtime: expected 1..=32 direct-read experts, got 33");
}

TEST_F(ExpertRuntimeTest, PrefetchAndResidencyMap) {
  auto runtime = open();
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(runtime->init_expert_cache(args(-1), false));
  ::testing::internal::GetCapturedStderr();
  const std::vector<int32_t> all(64, 2);
  ASSERT_TRUE(runtime->prefetch_experts(0, all));
  const int32_t ids[] = {2, 4};
  ASSERT_TRUE(runtime->acquire_experts(0, ids));
  std::vector<uint8_t> map(kExperts, 9);
  ASSERT_TRUE(runtime->expert_residency_map(0, map));
  EXPECT_EQ(map, (std::vector<uint8_t>{0, 0, 1, 0, 1, 0, 0, 0}));
  std::vector<uint8_t> too_long(kExperts + 1);
  EXPECT_EQ(runtime->expert_residency_map(0, too_long).error().message,
            "expert runtime: residency count 9 exceeds 8 experts");
  RuntimeResidencyProbe probe(*runtime);
  EXPECT_TRUE(probe.is_resident(0, 4));
  EXPECT_FALSE(probe.is_resident(0, 5));
  EXPECT_FALSE(probe.is_resident(-1, 4));
  EXPECT_FALSE(probe.is_resident(1, 4));  // no namespace: the error reads as not resident
}

TEST_F(ExpertRuntimeTest, SeedingFullCoverageAndPlans) {
  auto runtime = open();
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(runtime->init_expert_cache(args(-1), false));
  auto seeded = runtime->seed_expert_cache(std::nullopt, std::nullopt);
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(seeded) << seeded.error().message;
  EXPECT_EQ(*seeded, 24);
  EXPECT_NE(log.find("gpu_seed: seeding parvelin cache (3 MoE layers, 8 slots/layer)...\n"),
            std::string::npos);
  EXPECT_NE(log.find("gpu_seed: seeded MoE layer 3/3\n"), std::string::npos);
  EXPECT_NE(log.find("gpu_seed: seeded 24/24 parvelin cache slots ("), std::string::npos);
  for (uint32_t layer : {0u, 2u, 5u}) {
    std::vector<uint8_t> map(kExperts);
    ASSERT_TRUE(runtime->expert_residency_map(layer, map));
    EXPECT_EQ(map, std::vector<uint8_t>(kExperts, 1));
  }
}

TEST_F(ExpertRuntimeTest, SeedPlansAreCheckedAndCutToTheSlots) {
  auto runtime = open();
  ::testing::internal::CaptureStderr();
  // Two slots per row: partial coverage.
  ASSERT_TRUE(runtime->init_expert_cache(args(-1, 6 * kStride), false));
  auto no_plan = runtime->seed_expert_cache(std::nullopt, std::nullopt);
  ASSERT_FALSE(no_plan);
  EXPECT_EQ(no_plan.error().message, "partial cache coverage requires an explicit seed plan");
  struct Case {
    std::vector<uint16_t> ids;
    std::vector<uint32_t> offsets;
    std::string message;  // empty: succeeds
    int32_t seeded;
  };
  const std::vector<Case> cases = {
      {{1, 2, 3},
       {0, 3, 3},
       "invalid seed dimensions (profile layers=2, ids=3, model MoE layers=3)",
       0},
      {{1, 2, 3}, {0, 3, 2, 3}, "non-monotonic seed offsets at row 1", 0},
      {{1, 9}, {0, 1, 2, 2}, "seed expert id 9 is out of range", 0},
      {{5, 6, 7, 1, 2}, {0, 3, 3, 5}, "", 4},
  };
  for (const Case& c : cases) {
    auto result = runtime->seed_expert_cache(std::span<const uint16_t>(c.ids),
                                             std::span<const uint32_t>(c.offsets));
    if (c.message.empty()) {
      ASSERT_TRUE(result) << result.error().message;
      EXPECT_EQ(*result, c.seeded);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message, c.message);
    }
  }
  ::testing::internal::GetCapturedStderr();
  std::vector<uint8_t> map(kExperts);
  ASSERT_TRUE(runtime->expert_residency_map(0, map));  // row 0 is logical layer 0
  EXPECT_EQ(map, (std::vector<uint8_t>{0, 0, 0, 0, 0, 1, 1, 0}));
}

TEST_F(ExpertRuntimeTest, ExplicitPrefillWindowUsesOneSharedNamespace) {
  overlay_.insert("DORV_DS4_PREFILL_WINDOW_K", " +2 ");
  overlay_.insert("DORV_DS4_PREFILL_WINDOW_LAYERS", "2");
  auto runtime = open();
  ::testing::internal::CaptureStderr();
  auto result = runtime->init_expert_cache(args(-1), false);
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->slots_per_layer, 2u);
  EXPECT_EQ(result->actual_bytes, 4 * kStride);
  EXPECT_NE(log.find("GPU: expert_prefill_window_cache experts_per_layer=2 window_layers=2 "
                     "actual_mib=0 status=enabled\n"),
            std::string::npos);
  const ExpertCacheState* state = runtime->cache_state();
  EXPECT_TRUE(state->namespaces.empty());
  ASSERT_TRUE(state->window_cache);
  EXPECT_EQ(state->layer_table[5], 2u);  // row ordinal in logical-layer order
  const int32_t ids[] = {3};
  auto addresses = runtime->acquire_experts(5, ids);
  ASSERT_TRUE(addresses);
  EXPECT_EQ(device_bytes((*addresses)[0]), expert_bytes(5, 3));
  EXPECT_EQ(state->held_leases[0].chunk_id(), 2 * kExperts + 3);
}

// Without a seed plan the window has no experts to keep: it cannot drive a prefill, and says so
// once; a plan makes it ready.
TEST_F(ExpertRuntimeTest, UnseededPrefillWindowIsNotReadyAndSaysWhyOnce) {
  overlay_.insert("DORV_DS4_PREFILL_WINDOW_K", "2");
  overlay_.insert("DORV_DS4_PREFILL_WINDOW_LAYERS", "2");
  auto runtime = open();
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(runtime->init_expert_cache(args(-1), false));
  ::testing::internal::GetCapturedStderr();
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(runtime->prefill_window_ready());
  EXPECT_FALSE(runtime->prefill_window_ready());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "GPU: expert_prefill_window status=off reason=no_seed_plan\n");
  const std::vector<uint16_t> ids = {1, 2, 3, 4, 5, 6};
  const std::vector<uint32_t> offsets = {0, 2, 4, 6};
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(runtime->seed_expert_cache(std::span<const uint16_t>(ids),
                                         std::span<const uint32_t>(offsets)));
  ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(runtime->prefill_window_ready());
}

TEST_F(ExpertRuntimeTest, WindowSettingsAreValidated) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> values;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{{"DORV_DS4_PREFILL_WINDOW_W", "2"}},
       "DORV_DS4_PREFILL_WINDOW_K and DORV_DS4_PREFILL_WINDOW_LAYERS must be set together"},
      {{{"DORV_DS4_PREFILL_WINDOW_K", "0"}, {"DORV_DS4_PREFILL_WINDOW_LAYERS", "1"}},
       "DORV_DS4_PREFILL_WINDOW_K must be a positive integer"},
      {{{"DORV_DS4_PREFILL_WINDOW_K", "2"}, {"DORV_DS4_PREFILL_WINDOW_W", "x"}},
       "DORV_DS4_PREFILL_WINDOW_LAYERS must be a positive integer"},
      {{{"DORV_DS4_PREFILL_WINDOW_K", "9"}, {"DORV_DS4_PREFILL_WINDOW_LAYERS", "1"}},
       "DORV_DS4_PREFILL_WINDOW_K 9 exceeds 8 experts/layer"},
      {{{"DORV_DS4_PREFILL_WINDOW_K", "2"}, {"DORV_DS4_PREFILL_WINDOW_LAYERS", "4"}},
       "DORV_DS4_PREFILL_WINDOW_LAYERS 4 exceeds 3 MoE layers"},
  };
  for (const Case& c : cases) {
    overlay_ = settings::SettingsOverlay();
    for (const auto& [name, value] : c.values) overlay_.insert(name, value);
    auto runtime = open();
    auto result = runtime->init_expert_cache(args(-1), false);
    ASSERT_FALSE(result) << c.message;
    EXPECT_EQ(result.error().code, kCodeArgument);
    EXPECT_EQ(result.error().message, c.message);
  }
}

TEST(RuntimeSettings, InflightAndDirectReadings) {
  struct Case {
    const char* text;
    uint64_t inflight;
    bool direct;
  };
  const std::vector<Case> cases = {
      {"8", 8, true},   {" 8", 32, true},
      {"0", 32, false}, {"+4", 4, true},
      {"-3", 32, true}, {"x", 32, false},
      {"", 32, false},  {"18446744073709551615", 18446744073709551615u, false},
  };
  for (const Case& c : cases) {
    settings::SettingsOverlay overlay;
    overlay.insert("DORV_PARVELIN_INFLIGHT", c.text);
    overlay.insert("DORV_PARVELIN_DIRECT", c.text);
    settings::ScopedSettings scope(&overlay);
    EXPECT_EQ(inflight_setting(), c.inflight) << c.text;
    EXPECT_EQ(direct_source_setting(), c.direct) << c.text;
  }
}

}  // namespace
}  // namespace parvelin::runtime
