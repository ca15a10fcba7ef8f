// The batched prefill of the tiny GLM image: a chunk prefilled at once must leave the same last
// logits and the same caches as decoding it token by token (the decode continues from them),
// on every attention and expert path the settings select; plus the projections' hipBLASLt
// plans, their tuning and their fallback, the profile line, the approximate mode's bound on
// missing experts, and the expert call's refusals.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>

#include "backends/glm52/glm_fixture.h"
#include "backends/glm52/gpu/glm_prefill_gpu.h"
#include "backends/glm52/native_api.h"
#include "engine/prefill.h"
#include "gpu/emu/blas_control.h"
#include "gpu/emu/control.h"
#include "settings/current_settings.h"

namespace parvelin::glm52::testing {
namespace {

using parvelin::testing::glm_image_plan;
using parvelin::testing::GlmImagePlan;
using parvelin::testing::TempDir;
using Logits = std::vector<float>;

constexpr size_t kPrompt = 40;  // the indexer (top-8) selects from position 8 on
constexpr size_t kAfter = 3;    // decode steps after the prefill

// The gap between the two largest logits over the largest |logit|.
double top_two_margin(const Logits& v) {
  double first = -1e300, second = -1e300, scale = 0.0;
  for (float x : v) {
    scale = std::max(scale, std::fabs(double(x)));
    if (x > first) {
      second = first;
      first = x;
    } else if (x > second) {
      second = x;
    }
  }
  return (first - second) / scale;
}

Settings with(Settings s, const Settings& more) {
  for (const auto& [k, v] : more) s[k] = v;
  return s;
}

struct ChunkRun {
  std::vector<Logits> logits;  // the prefill's last logits (when prefilled), then each step
  std::string log;
};

class GlmPrefill : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    path_ = glm_image_plan().write((dir_->path() / "tiny.parvelin.gguf").string());
    tokens_ = decode_tokens(320, 256);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void TearDown() override { emu::clear_failures(); }

  // Prefills `prompt` tokens (0: none) and decodes `after` more, one by one; with prompt 0 the
  // whole length is decoded token by token. `warm` tokens decoded and then reset first fill the
  // expert cache, which starts empty.
  static ChunkRun run(const Settings& extra, size_t prompt, size_t after, size_t warm = 0) {
    Loaded l = load_image(path_, with(default_settings(), extra));
    EXPECT_TRUE(l.backend) << l.log;
    ChunkRun r;
    if (!l.backend) return r;
    Backend& b = **l.backend;
    ::testing::internal::CaptureStderr();
    for (size_t i = 0; i < warm; ++i) EXPECT_TRUE(b.forward(tokens_[100 + i], int32_t(i)));
    if (warm > 0) {
      EXPECT_TRUE(b.reset());
    }
    size_t pos = 0;
    if (prompt > 0) {
      std::vector<TokenId> chunk(tokens_.begin(), tokens_.begin() + long(prompt));
      auto logits = b.prefill(chunk, 0, std::nullopt);
      if (!logits || !*logits) {
        r.log = ::testing::internal::GetCapturedStderr();
        ADD_FAILURE() << "prefill: " << (logits ? "declined" : logits.error().message) << "\n"
                      << r.log;
        return r;
      }
      r.logits.push_back(std::move(**logits));
      pos = prompt;
    }
    for (size_t i = pos; i < prompt + after; ++i) {
      auto logits = b.forward(tokens_[i], static_cast<int32_t>(i));
      if (!logits) {
        ADD_FAILURE() << "position " << i << ": " << logits.error().message;
        break;
      }
      r.logits.push_back(std::move(*logits));
    }
    r.log += ::testing::internal::GetCapturedStderr();
    return r;
  }

  // The decode run's logits from position prompt - 1 on, lined up with a prefill run's.
  static std::vector<Logits> decode_tail(const Settings& extra, size_t prompt, size_t after) {
    ChunkRun d = run(extra, 0, prompt + after);
    if (d.logits.size() < prompt) return {};
    return {d.logits.begin() + long(prompt) - 1, d.logits.end()};
  }

  static inline TempDir* dir_ = nullptr;
  static inline std::string path_;
  static inline std::vector<uint32_t> tokens_;
};

double figure(const std::string& log, const std::string& prefix, const std::string& name) {
  for (const std::string& line : lines_of(log)) {
    if (line.rfind(prefix, 0) != 0) continue;
    const size_t at = line.find(" " + name + "=");
    if (at != std::string::npos) return std::stod(line.substr(at + name.size() + 2));
  }
  ADD_FAILURE() << "no " << name << " in a line starting \"" << prefix << "\":\n" << log;
  return -1.0;
}

// Tolerances of prefill against decode. The prefill multiplies F16 copies of the weights and
// inputs (hipBLAS, F32 accumulation) and feeds Q8_0 weights int8-quantised inputs, where the
// decode multiplies in F32: about 1e-3 of relative error per product. The routed experts round
// their inputs to 8 bits (Q8_K), so where a value lies near a code boundary such an error
// becomes a full code step; over five layers the logits move by up to about 3% of their scale
// (measured: 2.6% to 3.8% at the 40th token and the three decoded after it). That exceeds the
// top-two gap at some positions (0.5% at the 40th token), so greedy choices are compared only
// with the weights widened to F32, where the prefill's own arithmetic is what is measured: its
// last logits then agree with decode to single precision.
constexpr double kPrefillTolerance = 5e-2;
// With F32 weights only the Q8_K boundary effect remains (as between the decode's own attention
// kernels): up to about 1% in the decode steps that continue from the prefill's caches.
constexpr double kExactTolerance = 3e-2;
const Settings kF32Weights = {{"DORV_GLM_F32_WEIGHTS", "1"}};

TEST_F(GlmPrefill, FortyTokensThenDecodeFollowTokenByTokenDecodeAndTheReference) {
  const ChunkRun p = run({}, kPrompt, kAfter);
  ASSERT_EQ(p.logits.size(), 1 + kAfter);
  const ChunkRun d = run({{"DORV_GLM_ROUTE_TRACE", "1"}}, 0, kPrompt + kAfter);
  ASSERT_EQ(d.logits.size(), kPrompt + kAfter);
  for (size_t i = 0; i < p.logits.size(); ++i) {
    const Logits& expected = d.logits[kPrompt - 1 + i];
    std::printf("step %zu: relative difference to decode %.3g, top-two gap %.3g\n", i,
                relative_difference(p.logits[i], expected), top_two_margin(expected));
    EXPECT_LT(relative_difference(p.logits[i], expected), kPrefillTolerance) << "step " << i;
  }
  // The float64 reference, with the decode's expert choices forced (near-ties could flip).
  const nlohmann::json ref = run_reference(
      path_, std::vector<uint32_t>(tokens_.begin(), tokens_.begin() + kPrompt + kAfter),
      routes_of(d.log), dir_->path().string());
  ASSERT_EQ(ref["steps"].size(), kPrompt + kAfter);
  for (size_t i = 0; i < p.logits.size(); ++i) {
    const Logits expected = ref["steps"][kPrompt - 1 + i]["logits"].get<Logits>();
    EXPECT_LT(relative_difference(p.logits[i], expected), kPrefillTolerance) << "step " << i;
  }

  const ChunkRun pw = run(kF32Weights, kPrompt, kAfter);
  const std::vector<Logits> dw = decode_tail(kF32Weights, kPrompt, kAfter);
  ASSERT_EQ(pw.logits.size(), dw.size());
  EXPECT_LT(relative_difference(pw.logits[0], dw[0]), 1e-4);
  for (size_t i = 0; i < dw.size(); ++i) {
    EXPECT_LT(relative_difference(pw.logits[i], dw[i]), kExactTolerance) << "step " << i;
    EXPECT_EQ(argmax(pw.logits[i]), argmax(dw[i])) << "step " << i;
  }
}

struct PrefillPath {
  const char* name;
  Settings settings;
  size_t prompt = kPrompt;
  bool f32_weights = true;  // compare the path's own arithmetic (see kExactTolerance)
};

class GlmPrefillPaths : public GlmPrefill, public ::testing::WithParamInterface<PrefillPath> {};

// Each path is held against token-by-token decode under the same settings (the indexer switched
// off changes the model for both), then the decode continues from the prefill's caches. The
// weights are widened to F32 so that the comparison sees the path, not F16 rounding.
TEST_P(GlmPrefillPaths, MatchTokenByTokenDecode) {
  const PrefillPath& c = GetParam();
  const Settings settings = c.f32_weights ? with(c.settings, kF32Weights) : c.settings;
  const ChunkRun p = run(settings, c.prompt, kAfter);
  const std::vector<Logits> d = decode_tail(settings, c.prompt, kAfter);
  ASSERT_EQ(p.logits.size(), d.size()) << c.name;
  for (size_t i = 0; i < d.size(); ++i) {
    const double rel = relative_difference(p.logits[i], d[i]);
    if (!c.f32_weights) {
      EXPECT_LT(rel, kPrefillTolerance) << c.name << " step " << i;
      continue;
    }
    EXPECT_LT(rel, kExactTolerance) << c.name << " step " << i;
    EXPECT_EQ(argmax(p.logits[i]), argmax(d[i])) << c.name << " step " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Glm, GlmPrefillPaths,
    ::testing::Values(
        PrefillPath{"batched sparse attention, grouped experts", {}},
        PrefillPath{
            "per-token attention",
            {{"DORV_GLM_PREFILL_BATCHED_ATTN", "0"}, {"DORV_GLM_PREFILL_BATCHED_DSA", "0"}}},
        PrefillPath{"batched dense attention without the indexer", {{"DORV_GLM_DSA", "0"}}},
        PrefillPath{"per-token dense attention without the indexer",
                    {{"DORV_GLM_DSA", "0"}, {"DORV_GLM_PREFILL_BATCHED_ATTN", "0"}}},
        // Chunks of 16, 16 and 8 tokens: later chunks start at a position, the second keeps the
        // scratch and grows only the indexer scores, the third is smaller.
        PrefillPath{"three chunks", {{"DORV_PREFILL_CHUNK", "16"}}},
        // An end within the top-k budget: sparse layers attend densely in one batch.
        PrefillPath{"batched dense attention on sparse layers", {}, 8},
        PrefillPath{"absorption by the tile kernel", {{"DORV_GLM_PREFILL_ABSORB_BLAS", "0"}}},
        PrefillPath{"per-row expert pointers", {{"DORV_GLM_PREFILL_Q2_GROUPED_DP4A", "0"}}},
        PrefillPath{"per-expert launches on F32 inputs",
                    {{"DORV_GLM_PREFILL_Q2_GROUPED_DP4A", "0"}, {"DORV_GLM_PREFILL_Q2_DP4A", "0"}}},
        PrefillPath{
            "F16 products for Q8_0 weights", {{"DORV_GLM_PREFILL_Q8_DP4A", "0"}}, kPrompt, false},
        // Five slots per layer for sixteen experts: missing experts come through the miss slab.
        PrefillPath{"leased and directly read experts of a small cache", {{"DORV_CACHE_MB", "1"}}},
        PrefillPath{"every expert read directly without a cache", {{"DORV_CACHE_MB", "0"}}}));

struct UnrunForm {
  const char* name;
  void (*edit)(GlmImagePlan&);
  const char* line;  // the load's
};

class GlmPrefillForm : public ::testing::TestWithParam<UnrunForm> {};

// The batched prefill runs Q2_K experts and projections in F32, F16, Q8_0, Q5_K or Q6_K; the
// decode step runs more. An image of another form says so once at load and declines the batched
// prefill: its prompt runs through the decode step, to the logits of decoding the same tokens one
// step at a time, and the decode continues from there alike.
TEST_P(GlmPrefillForm, PromptRunsTokenByTokenToTheDecodeLogits) {
  const UnrunForm& c = GetParam();
  TempDir dir;
  GlmImagePlan plan = glm_image_plan();
  c.edit(plan);
  const std::string path = plan.write((dir.path() / "form.parvelin.gguf").string());
  constexpr size_t kTokens = 12;  // the indexer (top-8) selects from position 8 on
  const std::vector<uint32_t> tokens = decode_tokens(kTokens + 2, 256);

  // Two loads, so that both runs start from the same empty expert cache: the decode's expert
  // kernels take another path on resident experts, with another order of sums.
  Loaded alone = load_image(path, default_settings());
  ASSERT_TRUE(alone.backend) << alone.log;
  EXPECT_TRUE(has_line(alone.log, c.line)) << alone.log;
  std::vector<Logits> want;
  for (size_t p = 0; p < tokens.size(); ++p) {
    auto logits = (*alone.backend)->forward(tokens[p], int32_t(p));
    ASSERT_TRUE(logits) << logits.error().message;
    want.push_back(std::move(*logits));
  }

  Loaded l = load_image(path, default_settings());
  ASSERT_TRUE(l.backend) << l.log;
  Backend& b = **l.backend;
  const std::vector<TokenId> prompt(tokens.begin(), tokens.begin() + kTokens);
  ::testing::internal::CaptureStderr();
  auto answer = b.prefill(prompt, 0, std::nullopt);
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(answer) << answer.error().message;
  ASSERT_FALSE(answer->has_value()) << "the batched prefill declines";
  EXPECT_EQ(log, "") << "a declined prefill says nothing more";
  auto run = finish_prefill<NativeEngineError>(
      std::move(*answer), prompt.size(), []() -> EngineResult<void> { return {}; },
      [&](size_t i) { return b.forward(prompt[i], int32_t(i)); });
  ASSERT_TRUE(run) << run.error().message;
  EXPECT_EQ(run->logits, want[kTokens - 1]);
  for (size_t p = kTokens; p < tokens.size(); ++p) {
    auto logits = b.forward(tokens[p], int32_t(p));
    ASSERT_TRUE(logits) << logits.error().message;
    EXPECT_EQ(*logits, want[p]) << "position " << p;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Glm, GlmPrefillForm,
    ::testing::Values(
        UnrunForm{"Q4_K expert parts",
                  [](GlmImagePlan& p) {
                    p.expert_parts = {GgmlType::Q4_K, GgmlType::Q4_K, GgmlType::Q4_K};
                  },
                  "GPU: GLM batched prefill off: layer 3 expert parts are Q4_K/Q4_K/Q4_K; "
                  "prompts run token by token"},
        UnrunForm{"Q6_K expert parts",
                  [](GlmImagePlan& p) {
                    p.expert_parts = {GgmlType::Q6_K, GgmlType::Q6_K, GgmlType::Q6_K};
                  },
                  "GPU: GLM batched prefill off: layer 3 expert parts are Q6_K/Q6_K/Q6_K; "
                  "prompts run token by token"},
        UnrunForm{"Q6_K down parts under Q4_K gate and up",
                  [](GlmImagePlan& p) {
                    p.expert_parts = {GgmlType::Q4_K, GgmlType::Q4_K, GgmlType::Q6_K};
                  },
                  "GPU: GLM batched prefill off: layer 3 expert parts are Q4_K/Q4_K/Q6_K; "
                  "prompts run token by token"},
        UnrunForm{"a BF16 attention output on layer 2",
                  [](GlmImagePlan& p) {
                    p.tensor("blk.2.attn_output.weight").type = GgmlType::BF16;
                  },
                  "GPU: GLM batched prefill off: tensor blk.2.attn_output.weight is BF16; "
                  "prompts run token by token"},
        UnrunForm{"a Q4_K query projection on layer 1",
                  [](GlmImagePlan& p) { p.tensor("blk.1.attn_q_a.weight").type = GgmlType::Q4_K; },
                  "GPU: GLM batched prefill off: tensor blk.1.attn_q_a.weight is Q4_K; "
                  "prompts run token by token"},
        UnrunForm{"a Q4_K dense down projection",
                  [](GlmImagePlan& p) { p.tensor("blk.0.ffn_down.weight").type = GgmlType::Q4_K; },
                  "GPU: GLM batched prefill off: tensor blk.0.ffn_down.weight is Q4_K; "
                  "prompts run token by token"},
        UnrunForm{"a BF16 shared-expert gate",
                  [](GlmImagePlan& p) {
                    p.tensor("blk.4.ffn_gate_shexp.weight").type = GgmlType::BF16;
                  },
                  "GPU: GLM batched prefill off: tensor blk.4.ffn_gate_shexp.weight is BF16; "
                  "prompts run token by token"},
        UnrunForm{"a BF16 indexer head projection",
                  [](GlmImagePlan& p) {
                    p.tensor("blk.3.indexer.proj.weight").type = GgmlType::BF16;
                  },
                  "GPU: GLM batched prefill off: tensor blk.3.indexer.proj.weight is BF16; "
                  "prompts run token by token"}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

// Widened to F32 on the device, the same weights are what the batched prefill takes: the load
// keeps it on.
TEST(GlmPrefillForms, WeightsWidenedToF32KeepTheBatchedPrefill) {
  TempDir dir;
  GlmImagePlan plan = glm_image_plan();
  plan.tensor("blk.2.attn_output.weight").type = GgmlType::BF16;
  const std::string path = plan.write((dir.path() / "wide.parvelin.gguf").string());
  Settings settings = default_settings();
  settings["DORV_GLM_F32_WEIGHTS"] = "1";
  Loaded l = load_image(path, settings);
  ASSERT_TRUE(l.backend) << l.log;
  EXPECT_EQ(l.log.find("batched prefill off"), std::string::npos) << l.log;
  const std::vector<uint32_t> tokens = decode_tokens(4, 256);
  auto answer = (*l.backend)->prefill(std::vector<TokenId>(tokens.begin(), tokens.end()), 0,
                                      std::nullopt);
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_TRUE(answer->has_value());
}

TEST_F(GlmPrefill, ProfileLineNamesTheChunkAndTheMode) {
  const ChunkRun p = run({{"DORV_PREFILL_PROFILE", "1"}}, kPrompt, 0);
  static const std::regex line(
      R"(GLM prefill: tokens=40 wall=\d+\.\d{3}s tok/s=\d+\.\d layer=\d+\.\d{3}s route=\d+\.\d{3}s )"
      R"(load=\d+\.\d{3}s finish=\d+\.\d{3}s substitutions=0 miss_picks=\d+ approximate=0 wp=0\.300)");
  size_t found = 0;
  for (const std::string& l : lines_of(p.log)) found += std::regex_match(l, line) ? 1 : 0;
  EXPECT_EQ(found, 1u) << p.log;
  EXPECT_EQ(run({}, kPrompt, 0).log.find("GLM prefill: tokens="), std::string::npos);
}

// With a partial cache (five of sixteen experts per layer, filled by a short decode) the
// approximate mode moves missing experts to resident ones and lets at most
// DORV_PREFILL_PROTECT_EXPERTS missing experts per MoE layer load.
TEST_F(GlmPrefill, ApproximateModeBoundsTheMissingExpertsPerLayer) {
  constexpr int kMoeLayers = 2;
  for (const char* protect : {"0", "1", "2"}) {
    const Settings s = {{"DORV_CACHE_MB", "1"},
                        {"DORV_PREFILL_APPROXIMATE", "1"},
                        {"DORV_PREFILL_PROTECT_EXPERTS", protect},
                        {"DORV_PREFILL_PROFILE", "1"}};
    const ChunkRun p = run(s, kPrompt, 1, 8);
    ASSERT_EQ(p.logits.size(), 2u) << protect;
    const double picks = figure(p.log, "GLM prefill:", "miss_picks");
    EXPECT_LE(picks, kMoeLayers * std::atoi(protect)) << protect;
    EXPECT_GT(figure(p.log, "GLM prefill:", "substitutions"), 0.0) << protect;
    EXPECT_EQ(figure(p.log, "GLM prefill:", "approximate"), 1.0);
  }
  // Exact mode loads whatever the routing chose.
  const ChunkRun exact =
      run({{"DORV_CACHE_MB", "1"}, {"DORV_PREFILL_PROFILE", "1"}}, kPrompt, 0, 8);
  EXPECT_GT(figure(exact.log, "GLM prefill:", "miss_picks"), 2.0 * kMoeLayers);
  EXPECT_EQ(figure(exact.log, "GLM prefill:", "substitutions"), 0.0);
}

size_t count_matching(const std::string& log, const std::regex& re) {
  size_t n = 0;
  for (const std::string& l : lines_of(log)) n += std::regex_match(l, re) ? 1 : 0;
  return n;
}

// A chunk of 300 tokens goes through hipBLASLt plans; the seventh run of a plan (here in the
// second chunk of that length) times its candidates; and when every hipBLASLt run fails, the
// products fall back to hipblasGemmEx with the same results.
TEST_F(GlmPrefill, LongChunksUseTunedHipBlasLtPlansAndFallBackToGemmEx) {
  constexpr size_t kLong = 300;
  static const std::regex plan(
      R"(GLM prefill hipBLASLt plan: M=\d+ N=300 K=\d+ candidates=\d+ workspace=\d+\.\d MiB)");
  static const std::regex tuned(
      R"(GLM prefill hipBLASLt tuned: M=\d+ N=300 K=\d+ candidate=\d+/\d+ time=\d+\.\d{3}ms workspace=\d+\.\d MiB)");
  static const std::regex failed(R"(GLM prefill hipBLASLt failed: M=\d+ N=300 K=\d+ status=\d+)");

  Loaded l = load_image(path_, default_settings());
  ASSERT_TRUE(l.backend) << l.log;
  Backend& b = **l.backend;
  std::vector<TokenId> chunk(tokens_.begin(), tokens_.begin() + long(kLong));
  ::testing::internal::CaptureStderr();
  auto first = b.prefill(chunk, 0, std::nullopt);
  const std::string first_log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(first && *first) << first_log;
  EXPECT_GE(count_matching(first_log, plan), 1u) << first_log;
  EXPECT_EQ(count_matching(first_log, tuned), 0u) << first_log;
  ASSERT_TRUE(b.reset());
  ::testing::internal::CaptureStderr();
  auto second = b.prefill(chunk, 0, std::nullopt);
  const std::string second_log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(second && *second) << second_log;
  EXPECT_EQ(count_matching(second_log, plan), 0u) << "plans are cached:\n" << second_log;
  EXPECT_GE(count_matching(second_log, tuned), 1u) << second_log;
  // Another algorithm sums in another order; the Q8_K rounding of the experts turns last-bit
  // differences into code steps (see kExactTolerance).
  EXPECT_LT(relative_difference(**second, **first), kExactTolerance);

  Loaded failing = load_image(path_, default_settings());
  ASSERT_TRUE(failing.backend) << failing.log;
  emu::inject_blas_failure("hipblasLtMatmul", HIPBLAS_STATUS_EXECUTION_FAILED, 1 << 20);
  ::testing::internal::CaptureStderr();
  auto fallback = (*failing.backend)->prefill(chunk, 0, std::nullopt);
  const std::string fallback_log = ::testing::internal::GetCapturedStderr();
  emu::clear_failures();
  ASSERT_TRUE(fallback && *fallback) << fallback_log;
  EXPECT_GE(count_matching(fallback_log, failed), 1u) << fallback_log;
  EXPECT_LT(relative_difference(**fallback, **first), kExactTolerance);
}

// The expert call refuses tables it cannot trust before any expert kernel runs, and the driver
// names the layer whose expert call failed.
TEST_F(GlmPrefill, ExpertCallRefusesBadTables) {
  settings::SettingsOverlay overlay;
  for (const auto& [k, v] : default_settings()) overlay.insert(k, v);
  settings::ScopedSettings scope(&overlay);
  ::testing::internal::CaptureStderr();
  GlmNativeHandle* handle = glm52_native_load(path_.c_str(), 0);
  ASSERT_NE(handle, nullptr) << ::testing::internal::GetCapturedStderr();
  GlmNativeModel& m = *handle->model;
  GlmGpuContext* gpu = m.gpu.get();
  const float* logits = glm52_native_prefill(handle, tokens_.data(), 4, 0, nullptr, nullptr);
  ::testing::internal::GetCapturedStderr();
  ASSERT_NE(logits, nullptr);

  const uint64_t pointer = 4096;  // never dereferenced: the tables are refused first
  struct Table {
    const char* name;
    int32_t u;
    std::vector<int32_t> counts, offsets, tokens;
  };
  const std::vector<Table> tables = {
      {"no expert", 0, {}, {0}, {}},
      {"more than 512 experts",
       513,
       std::vector<int32_t>(513, 0),
       std::vector<int32_t>(514, 0),
       {}},
      {"more experts than the model has",
       17,
       std::vector<int32_t>(17, 0),
       std::vector<int32_t>(18, 0),
       {}},
      {"a negative count", 2, {-1, 2}, {0, -1, 1}, {0}},
      {"offsets that do not chain", 2, {1, 1}, {0, 2, 2}, {0, 1}},
      {"more rows than tokens times experts used", 1, {17}, {0, 17}, std::vector<int32_t>(17, 0)},
  };
  const std::vector<uint64_t> pointers(513, pointer);
  for (const Table& t : tables) {
    std::vector<float> weights(t.tokens.size(), 1.0f);
    emu::set_record_mode(emu::RecordMode::RecordAndRun);
    emu::take_launch_records();
    EXPECT_EQ(g52_gpu_glm_prefill_moe(gpu, 4, t.u, pointers.data(), t.counts.data(),
                                      t.offsets.data(), t.tokens.data(), weights.data()),
              -1)
        << t.name;
    EXPECT_TRUE(emu::take_launch_records().empty()) << t.name;
    emu::set_record_mode(emu::RecordMode::Off);
  }

  // A failing copy inside the expert call of the first MoE layer (layer 3).
  emu::inject_failure("hipMemsetAsync", hipErrorInvalidValue, 1);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(glm52_native_prefill(handle, tokens_.data(), 4, 0, nullptr, nullptr), nullptr);
  const std::string log = ::testing::internal::GetCapturedStderr();
  emu::clear_failures();
  EXPECT_TRUE(has_line(log, "glm prefill: layer 3 grouped finish failed rc=-1")) << log;
  glm52_native_free(handle);
}

}  // namespace
}  // namespace parvelin::glm52::testing
