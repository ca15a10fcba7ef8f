// The Qwen driver at the production shape with a recording stand-in for its GPU entries: a
// sparse full-size image (its holes read as zeros), the real expert runtime and cache, and no
// kernels. Shows what the driver asks of the GPU: the uploads, the preparation, when a decode
// step asks for router affinities (cache-aware routing), and how a prefill places the experts
// the cache does not hold.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <numeric>
#include <set>

#include "backends/qwen35moe/qwen_backend.h"
#include "qwen_backend_fixture.h"
#include "qwen_image_fixture.h"
#include "settings/current_settings.h"
#include "support/temp_dir.h"

namespace parvelin::qwen35moe::testing {
namespace {

using parvelin::testing::TempDir;

// One layer_route call: the position and layer it was for, and whether the driver passed an ids
// buffer and an affinities buffer.
struct RouteCall {
  int32_t position = 0;
  uint32_t layer = 0;
  bool ids = false;
  bool affinities = false;
};

struct Recorder {
  // From position 1 on the router moves to experts 8-15, scoring them a little above 0-7.
  bool shift_routes = false;
  // The eight expert addresses of each call, in call order, so index 40 + layer is the second
  // token's call for that layer.
  std::vector<std::vector<void*>> expert_addresses;  // per layer_experts call
  std::vector<float> weight_sums;                    // -1 where the router's own weights ran
  std::vector<std::string> uploads;
  std::vector<int32_t> prepare_args;
  std::vector<RouteCall> routes;
  int expert_calls = 0;
  int logits_calls = 0;
  std::vector<std::pair<int32_t, uint64_t>> miss_slabs;  // slots and slot size per call
  // Each entry is the number of miss uploads issued since the previous synchronize_main that had
  // any; pending_uploads holds the running count.
  std::vector<int32_t> upload_chunks;                    // miss uploads between main-stream waits
  int32_t pending_uploads = 0;
  // For each prefill layer call, how many of the 256 table entries are non-null.
  std::vector<int32_t> layer_table_entries;  // experts with an address per prefill layer
};

// A function-local static, so the capture-less lambdas in the table can reach it.
Recorder& recorder() {
  static Recorder r;
  return r;
}

// Stands for the opaque context; never dereferenced.
QwenGpuContext* stand_in_context() {
  // Only its address is used, as a non-null context handle that stays the same for every create.
  static char storage;
  return reinterpret_cast<QwenGpuContext*>(&storage);
}

QwenGpuTable stand_in_table() {
  QwenGpuTable t;
  // Reports one device with 32 GiB of global memory and a fixed name and architecture.
  t.probe = [](int32_t device, RuntimeInfo* info, char*, uint64_t) {
    info->device_count = 1;
    info->device_index = device;
    info->total_global_mem = uint64_t{32} << 30;
    std::strcpy(info->device_name, "stand-in");
    std::strcpy(info->gpu_arch, "gfx1152");
    return int32_t{0};
  };
  t.create = [](int32_t, const QwenShape&) { return stand_in_context(); };
  t.destroy = [](QwenGpuContext*) {};
  // Records the six arguments in their order: tokens, slots, split, split minimum, group-8 minimum
  // and F16.
  t.prepare = [](QwenGpuContext*, int32_t tokens, uint32_t slots, int32_t split, int32_t split_min,
                 int32_t group8_min, int32_t f16) {
    recorder().prepare_args = {tokens, static_cast<int32_t>(slots), split, split_min, group8_min,
                               f16};
    return int32_t{0};
  };
  t.reset = [](QwenGpuContext*) { return int32_t{0}; };
  // Records each upload as "name f16=F RxC", the form the load test compares against.
  t.upload_resident = [](QwenGpuContext*, const char* name, const void*, uint64_t, int32_t f16,
                         int32_t rows, int32_t row_length) {
    recorder().uploads.push_back(std::string(name) + " f16=" + std::to_string(f16) + " " +
                                 std::to_string(rows) + "x" + std::to_string(row_length));
    return int32_t{0};
  };
  t.set_expert_table = [](QwenGpuContext*, void* const*, int32_t) { return int32_t{0}; };
  t.synchronize = [](QwenGpuContext*) { return int32_t{0}; };
  // Closes one chunk of miss uploads, and only when there were any, so waits with nothing pending
  // add no entry.
  t.synchronize_main = [](QwenGpuContext*) {
    Recorder& r = recorder();
    if (r.pending_uploads > 0) r.upload_chunks.push_back(r.pending_uploads);
    r.pending_uploads = 0;
    return int32_t{0};
  };
  t.checkpoint = [](QwenGpuContext*, int32_t) { return int32_t{0}; };
  // Reports that the whole retained prefix was kept.
  t.restore_prefix = [](QwenGpuContext*, int32_t retained, int32_t* kept) {
    *kept = retained;
    return int32_t{0};
  };
  t.last_error = [](QwenGpuContext*, char*, uint64_t) { return int32_t{0}; };
  t.embed = [](QwenGpuContext*, uint32_t, int32_t) { return int32_t{0}; };
  // Routes to experts 0-7, or 8-15 from position 1 on when shift_routes is set. With the shift,
  // experts 0-7 score 0.05 and 8-15 score 0.06, and each of the other 240 gets 0.0005, so the 256
  // affinities sum to 1.
  t.layer_route = [](QwenGpuContext*, uint32_t layer, int32_t position, int32_t* ids,
                     float* affinities) {
    recorder().routes.push_back({position, layer, ids != nullptr, affinities != nullptr});
    // The first eight experts, which the cache keeps after the first token, unless shifted.
    const int32_t first = recorder().shift_routes && position > 0 ? 8 : 0;
    if (ids != nullptr) {
      for (int32_t k = 0; k < 8; ++k) ids[k] = first + k;
    }
    if (affinities != nullptr) {
      for (int32_t e = 0; e < 256; ++e) {
        affinities[e] = e < 8 ? 0.05f : e < 16 ? (first == 8 ? 0.06f : 0.04f) : 0.12f / 240;
      }
    }
    return int32_t{0};
  };
  // Sums the eight weights, or records -1 when none are passed. A call without expert addresses
  // returns -1, so a step that gave no addresses would fail.
  t.layer_experts = [](QwenGpuContext*, uint32_t, void* const* experts, const float* weights,
                       uint64_t, uint64_t) {
    ++recorder().expert_calls;
    if (experts != nullptr) recorder().expert_addresses.emplace_back(experts, experts + 8);
    float sum = -1.0f;
    if (weights != nullptr) sum = std::accumulate(weights, weights + 8, 0.0f);
    recorder().weight_sums.push_back(sum);
    return experts != nullptr ? int32_t{0} : int32_t{-1};
  };
  // Fills the logits with zeros; the tests count calls rather than check values.
  t.logits = [](QwenGpuContext*, float* out, int32_t vocab) {
    ++recorder().logits_calls;
    std::fill(out, out + vocab, 0.0f);
    return int32_t{0};
  };
  // Prefill: token t of a batch chooses experts 8t .. 8t + 7 in every layer, with equal weights.
  t.prefill = [](QwenGpuContext*, const uint32_t*, int32_t, int32_t, uint64_t, uint64_t, float*,
                 int32_t) { return int32_t{-1}; };
  t.prefill_partial_begin = [](QwenGpuContext*, const uint32_t*, int32_t, int32_t) {
    return int32_t{0};
  };
  // Gives row i the id i % 256, so token t takes experts 8t through 8t + 7 and five tokens take 40
  // distinct experts. Each weight is 0.125, so a token's eight weights sum to 1, and the router
  // probabilities are uniform at 1/256.
  t.prefill_partial_route = [](QwenGpuContext*, uint32_t, int32_t, int32_t n, int32_t* ids,
                               float* weights, float* probabilities) {
    for (int32_t i = 0; i < n * 8; ++i) {
      ids[i] = i % 256;
      if (weights != nullptr) weights[i] = 0.125f;
    }
    if (probabilities != nullptr) std::fill(probabilities, probabilities + n * 256, 1.0f / 256);
    return int32_t{0};
  };
  // Records the slot count and byte size of each slab request.
  t.prefill_miss_slab = [](QwenGpuContext*, int32_t slots, uint64_t bytes) {
    recorder().miss_slabs.push_back({slots, bytes});
    return int32_t{0};
  };
  // Counts the upload and hands back the image's own host pointer as the expert's address.
  t.prefill_miss_upload = [](QwenGpuContext*, int32_t, const void* source, uint64_t) {
    ++recorder().pending_uploads;
    return const_cast<void*>(source);
  };
  // Counts the experts given an address; a layer using 40 distinct experts shows 40 here.
  t.prefill_partial_layer = [](QwenGpuContext*, uint32_t, int32_t, uint64_t, uint64_t,
                               void* const* table, const int32_t*, const float*) {
    recorder().layer_table_entries.push_back(
        static_cast<int32_t>(256 - std::count(table, table + 256, nullptr)));
    return int32_t{0};
  };
  t.prefill_partial_end = [](QwenGpuContext*, int32_t, float* out, int32_t vocab) {
    std::fill(out, out + vocab, 0.0f);
    return int32_t{0};
  };
  // 8 GiB free of 16 GiB, the hip_free_mib=8192 and hip_total_mib=16384 of the placement log line.
  t.memory_info = [](uint64_t* free, uint64_t* total) {
    *free = uint64_t{8} << 30;
    *total = uint64_t{16} << 30;
    return int32_t{0};
  };
  // Reports a discrete device, which the log shows as integrated=false.
  t.integrated = [](int32_t, int32_t* value) {
    *value = 0;
    return int32_t{0};
  };
  return t;
}

// The sparse full-size image is written once for the suite and shared by every test; each test
// builds a fresh table and recorder.
class QwenStandIn : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    QwenImageParts parts = qwen_image_parts(kQwenShape);
    // The image has holes, so unwritten tensors read as zeros without taking disk space.
    parts.holes = true;
    image_ = parts.write(*dir_);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  // Resets the shared recorder so that counts from an earlier test do not carry over.
  void SetUp() override {
    recorder() = Recorder{};
    table_ = stand_in_table();
  }

  // A 600 MiB cache with no reserve, and cache-aware routing substituting when the ratio reaches
  // 0.5; extra settings override these keys or add others.
  Loaded load(const Settings& extra = {}) {
    // Nine slots of each layer: streamed experts, with cache-aware routing on.
    Settings s{
        {"DORV_CACHE_MB", "600"}, {"DORV_CACHE_RESERVE_MB", "0"}, {"DORV_CAR_THRESHOLD", "0.5"}};
    for (const auto& [k, v] : extra) s[k] = v;
    return load_backend(image_, QwenBackendConfig{kQwenShape, &table_}, s);
  }

  static TempDir* dir_;
  static std::string image_;
  QwenGpuTable table_;
};
TempDir* QwenStandIn::dir_ = nullptr;
std::string QwenStandIn::image_;

TEST_F(QwenStandIn, LoadUploadsEveryResidentTensorAndPreparesTheProductionContext) {
  Loaded l = load();
  ASSERT_TRUE(l.backend) << l.backend.error().message << "\n" << l.log;
  const Recorder& r = recorder();
  // The same values as the settings defaults: two checkpoints, split on from context 1, groups of
  // eight from 2048 and an F16 cache, with a context of 8192 tokens.
  EXPECT_EQ(r.prepare_args, (std::vector<int32_t>{8192, 2, 1, 1, 2048, 1}));
  // 3 global tensors, then 7 per layer for all 40 layers, 9 more for 30 layers and 6 more for the
  // other 10: 613 uploads.
  ASSERT_EQ(r.uploads.size(), 3u + 40 * 7 + 30 * 9 + 10 * 6);
  EXPECT_EQ(r.uploads[0], "token_embd.weight f16=0 248320x2048");
  EXPECT_EQ(r.uploads[1], "output_norm.weight f16=1 0x0");
  EXPECT_EQ(r.uploads[2], "output.weight.rocmfp4_fast f16=0 0x0");
  EXPECT_EQ(r.uploads[3], "blk.0.attn_norm.weight f16=1 0x0");
  EXPECT_EQ(r.uploads[5], "blk.0.ffn_gate_inp.weight f16=0 256x2048");
  // With the reserve at 0, capacity_mib equals the 8192 MiB that HIP reports free.
  const auto lines = lines_with(l.log, "GPU: qwen_expert");
  ASSERT_EQ(lines.size(), 2u) << l.log;
  EXPECT_EQ(lines[0],
            "GPU: qwen_expert_placement requested=Auto integrated=false expert_mib=16320 "
            "configured_reserve_mib=0 effective_reserve_mib=0 hip_free_mib=8192 "
            "hip_total_mib=16384 capacity_mib=8192");
  EXPECT_NE(lines[1].find(" slots_per_layer=9 "), std::string::npos) << lines[1];
  EXPECT_FALSE(l.qwen().all_resident());
}

// With a prompt length of 10, positions 0-9 route without affinities and only position 10 asks for
// them; car().tokens counts that one token.
TEST_F(QwenStandIn, PromptTokensRunWithoutCacheAwareRouting) {
  Loaded l = load();
  ASSERT_TRUE(l.backend) << l.backend.error().message << "\n" << l.log;
  QwenBackend& b = l.qwen();
  ASSERT_TRUE(b.set_prompt_length(10));
  ASSERT_TRUE(b.runtime().car().enabled);
  for (int32_t p = 0; p <= 10; ++p) {
    ASSERT_TRUE(b.forward(TokenId(p), p)) << p;
    EXPECT_EQ(b.runtime().car().tokens, p < 10 ? 0u : 1u) << p;
  }
  const Recorder& r = recorder();
  // One route call per layer for each of the 11 positions.
  ASSERT_EQ(r.routes.size(), 11u * 40);
  for (const RouteCall& call : r.routes) {
    EXPECT_TRUE(call.ids) << "streamed experts need the router's choice";
    EXPECT_EQ(call.affinities, call.position == 10)
        << "position " << call.position << " layer " << call.layer;
  }
  EXPECT_EQ(r.expert_calls, 11 * 40);
  EXPECT_EQ(r.logits_calls, 11);
  EXPECT_EQ(b.cache_stats().misses, 40u * 8) << "the first token loads its experts, later ones hit";
}

// DORV_CAR_IN_PROMPT is read from the calling thread's scoped overlay at each step. "1" and " 7"
// turn CAR on inside the prompt, while "0" and the non-numeric "on" leave it off.
TEST_F(QwenStandIn, CarInPromptSettingOfTheCallingThread) {
  Loaded l = load();
  ASSERT_TRUE(l.backend) << l.backend.error().message << "\n" << l.log;
  QwenBackend& b = l.qwen();
  ASSERT_TRUE(b.set_prompt_length(10));
  struct Case {
    const char* value;
    bool car;
  } cases[] = {{"1", true}, {"0", false}, {"on", false}, {" 7", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    settings::SettingsOverlay overlay;
    overlay.insert("DORV_CAR_IN_PROMPT", c.value);
    settings::ScopedSettings scope(&overlay);
    // Reset before each case so position 0 is valid again.
    ASSERT_TRUE(b.reset());
    recorder().routes.clear();
    ASSERT_TRUE(b.forward(1, 0));
    ASSERT_EQ(recorder().routes.size(), 40u);
    EXPECT_EQ(recorder().routes.front().affinities, c.car);
  }
  // A prompt length of 0 lets CAR apply from the first position.
  ASSERT_TRUE(b.set_prompt_length(0));
  ASSERT_TRUE(b.reset());
  recorder().routes.clear();
  ASSERT_TRUE(b.forward(1, 0));
  EXPECT_TRUE(recorder().routes.front().affinities);
}

// Position 0 routes to experts 0-7 and loads them. Position 1 asks for 8-15, which are missing,
// and the 0.05/0.06 ≈ 0.83 ratio clears the 0.5 threshold, so each route moves onto a resident
// expert.
TEST_F(QwenStandIn, CarMovesMissingExpertsOntoResidentOnesAndLoadsThemInTheBackground) {
  Loaded l = load();
  ASSERT_TRUE(l.backend) << l.backend.error().message << "\n" << l.log;
  QwenBackend& b = l.qwen();
  ASSERT_TRUE(b.set_prompt_length(0));
  recorder().shift_routes = true;
  ASSERT_TRUE(b.forward(1, 0));
  const CacheStats first = b.cache_stats();
  EXPECT_EQ(first.car_substitutions, 0u) << "nothing was resident to move onto";
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(b.forward(2, 1));
  ::testing::internal::GetCapturedStderr();
  const CacheStats second = b.cache_stats();
  // Experts 8-15 score 0.06 against 0.05 for the resident 0-7: a ratio above the threshold 0.5.
  EXPECT_EQ(second.car_substitutions, 40u * 8);
  EXPECT_EQ(second.car_nvme_avoided, 40u * 8);
  EXPECT_EQ(second.hits - first.hits, 40u * 8) << "every substitute was resident";
  const Recorder& r = recorder();
  // Two steps of 40 layers each: entries 0-39 belong to position 0 and 40-79 to position 1.
  ASSERT_EQ(r.expert_addresses.size(), 80u);
  for (size_t layer = 0; layer < 40; ++layer) {
    SCOPED_TRACE(layer);
    const std::set<void*> before(r.expert_addresses[layer].begin(), r.expert_addresses[layer].end());
    const std::set<void*> after(r.expert_addresses[40 + layer].begin(),
                                r.expert_addresses[40 + layer].end());
    EXPECT_EQ(after, before) << "the same resident slots serve the substitutes";
    EXPECT_NEAR(r.weight_sums[40 + layer], 1.0f, 1e-6f) << "the substitutes' weights sum to 1";
  }
  EXPECT_EQ(b.runtime().car().tokens, 2u);
}

// Five tokens of eight experts each: 40 distinct experts per layer, none of them in the empty
// cache. Each layer allocates one slab of 40 slots and reads the experts straight from the image
// in two chunks, 32 and 8, waiting for the uploads before the staging buffers are reused.
TEST_F(QwenStandIn, PrefillReadsALayersFortyMissingExpertsThroughOneSlabIn32And8) {
  Loaded l = load();
  ASSERT_TRUE(l.backend) << l.backend.error().message << "\n" << l.log;
  QwenBackend& b = l.qwen();
  const std::vector<TokenId> tokens(5, 1);
  auto logits = b.prefill(tokens, 0, std::nullopt);
  ASSERT_TRUE(logits) << logits.error().message;
  ASSERT_TRUE(logits->has_value());
  EXPECT_EQ(b.position(), 5);
  const Recorder& r = recorder();
  // One slab per layer; the byte count is the size of one slot, the expert stride.
  ASSERT_EQ(r.miss_slabs.size(), 40u);
  for (const auto& [slots, bytes] : r.miss_slabs) {
    EXPECT_EQ(slots, 40);
    EXPECT_EQ(bytes, kQwenShape.expert_stride());
  }
  std::vector<int32_t> chunks;
  // The expected pattern is 32 then 8 for each of the 40 layers in turn.
  for (int layer = 0; layer < 40; ++layer) chunks.insert(chunks.end(), {32, 8});
  EXPECT_EQ(r.upload_chunks, chunks);
  EXPECT_EQ(r.layer_table_entries, std::vector<int32_t>(40, 40));
  // 40 layers times 40 experts: 1600 misses.
  EXPECT_EQ(b.cache_stats().misses, 40u * 40) << "every expert read around the cache counts";
}

// In approximate mode without protection every route must move onto a resident expert; with
// the cache empty there is none, which fails the prefill and poisons the instance until a reset.
TEST_F(QwenStandIn, ApproximatePrefillWithoutResidentExpertsFailsAndPoisons) {
  Loaded l = load({{"DORV_PREFILL_APPROXIMATE", "1"}, {"DORV_PREFILL_WEIGHT_PROTECT", "0"}});
  ASSERT_TRUE(l.backend) << l.backend.error().message << "\n" << l.log;
  QwenBackend& b = l.qwen();
  const std::vector<TokenId> tokens(3, 1);
  auto failed = b.prefill(tokens, 0, std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message,
            "freezing Qwen prefill experts failed: no resident expert is available for protected "
            "prefill");
  EXPECT_EQ(failed.error().kind, NativeErrorKind::ExecutionFailed);
  EXPECT_TRUE(b.poisoned());
  EXPECT_EQ(b.position(), 0);
  const char* poisoned = "Qwen session has a partial failed token; reset it before continuing";
  auto again = b.prefill(tokens, 0, std::nullopt);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, poisoned);
  auto step = b.forward(1, 0);
  ASSERT_FALSE(step);
  EXPECT_EQ(step.error().message, poisoned);
  // The empty-sequence check runs before the poison check, so an empty prompt still gets its own
  // message.
  auto empty = b.prefill({}, 0, std::nullopt);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message, "cannot prefill an empty token sequence");
  // Reset clears the poison, after which the instance is usable again.
  ASSERT_TRUE(b.reset());
  EXPECT_FALSE(b.poisoned());
}

}  // namespace
}  // namespace parvelin::qwen35moe::testing
