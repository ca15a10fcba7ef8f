// Decoding the tiny GLM image token by token against the float64 numpy reference
// (glm52_reference.py), which reads the image with its own decoders. The engine's expert choice
// of every MoE layer (route trace) is handed to the reference, so that a near-tie flipped by
// single-precision rounding cannot make the two runs diverge; the reference reports where its
// own ranking would have differed and by how much.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>

#include "backends/glm52/glm_fixture.h"

namespace parvelin::glm52::testing {
namespace {

using parvelin::testing::glm_image_plan;
using parvelin::testing::TempDir;
using Logits = std::vector<std::vector<float>>;

constexpr size_t kTokens = 40;  // the indexer (top-8) selects from position 8 on

struct DecodeRun {
  Logits logits;
  std::string log;
  CacheStats stats;
};

class GlmDecode : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    path_ = glm_image_plan().write((dir_->path() / "tiny.parvelin.gguf").string());
    tokens_ = decode_tokens(kTokens, 256);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  static DecodeRun decode(const Settings& extra, size_t n = kTokens) {
    Settings s = default_settings();
    for (const auto& [k, v] : extra) s[k] = v;
    Loaded l = load_image(path_, s);
    EXPECT_TRUE(l.backend) << l.log;
    DecodeRun run;
    if (!l.backend) return run;
    ::testing::internal::CaptureStderr();
    for (size_t i = 0; i < n; ++i) {
      auto logits = (*l.backend)->forward(tokens_[i], static_cast<int32_t>(i));
      if (!logits) {
        ADD_FAILURE() << "position " << i << ": " << logits.error().message;
        break;
      }
      run.logits.push_back(std::move(*logits));
    }
    run.log = ::testing::internal::GetCapturedStderr();
    run.stats = (*l.backend)->cache_stats();
    return run;
  }

  static nlohmann::json reference(const nlohmann::json& forced_routes) {
    return run_reference(path_, tokens_, forced_routes, dir_->path().string());
  }

  static inline TempDir* dir_ = nullptr;
  static inline std::string path_;
  static inline std::vector<uint32_t> tokens_;
};

TEST_F(GlmDecode, LogitsFollowTheFloat64ReferenceAtEveryPosition) {
  const DecodeRun run = decode({{"DORV_GLM_ROUTE_TRACE", "1"}});
  ASSERT_EQ(run.logits.size(), kTokens);
  const nlohmann::json routes = routes_of(run.log);
  const nlohmann::json ref = reference(routes);
  const auto& steps = ref["steps"];
  ASSERT_EQ(steps.size(), kTokens);
  double worst = 0.0;
  size_t exact = 0;
  for (size_t p = 0; p < kTokens; ++p) {
    const std::vector<float> expected = steps[p]["logits"].get<std::vector<float>>();
    ASSERT_EQ(expected.size(), run.logits[p].size());
    const double rel = relative_difference(run.logits[p], expected);
    worst = std::max(worst, rel);
    exact += rel < 1e-5 ? 1 : 0;
    // Both sides round the Q2_K experts' inputs and intermediates to 8 bits (Q8_K). Where a
    // value lies within single-precision rounding of a code boundary the engine and the float64
    // reference round it apart; that moves the logits by at most about 2% of their scale (seen
    // at a few positions of 40). Everywhere else they agree to single precision.
    EXPECT_LT(rel, 3e-2) << "position " << p;
    EXPECT_EQ(argmax(run.logits[p]), argmax(expected)) << "position " << p;
    // The indexer's choice is not traced: the image must leave it no near-tie to flip.
    for (const auto& [layer, index] : steps[p]["index"].items()) {
      EXPECT_GT(index["margin"].get<double>(), 1e-2) << "position " << p << " layer " << layer;
    }
  }
  EXPECT_GE(exact, kTokens * 3 / 4) << "too few positions agree to single precision";
  std::printf("largest logit difference over the logits' scale: %.3g; %zu of %zu positions "
              "within 1e-5\n", worst, exact, kTokens);
}

TEST_F(GlmDecode, RouteTraceNamesTheReferenceRouting) {
  const DecodeRun run = decode({{"DORV_GLM_ROUTE_TRACE", "1"}});
  const nlohmann::json routes = routes_of(run.log);
  const nlohmann::json ref = reference(routes);
  size_t layers = 0;
  for (const auto& step : ref["steps"]) {
    const std::string pos = std::to_string(step["position"].get<int>());
    for (const auto& [layer, r] : step["route"].items()) {
      ++layers;
      const std::vector<int> traced = routes.at(pos).at(layer).get<std::vector<int>>();
      const std::vector<int> own = r["own"].get<std::vector<int>>();
      // A different choice is only acceptable where the reference's own ranking had a near-tie.
      if (traced != own) {
        EXPECT_LT(r["margin"].get<double>(), 1e-3) << "position " << pos << " layer " << layer;
      }
    }
  }
  EXPECT_EQ(layers, kTokens * 2);
}

}  // namespace
}  // namespace parvelin::glm52::testing

namespace parvelin::glm52::testing {
namespace {

double max_relative(const Logits& a, const Logits& b) {
  double worst = 0.0;
  for (size_t p = 0; p < std::min(a.size(), b.size()); ++p) {
    worst = std::max(worst, relative_difference(a[p], b[p]));
  }
  return worst;
}

struct DecodePath {
  const char* name;
  Settings settings;
  bool attention = true;  // an attention kernel choice (else an expert path)
};

class GlmDecodePaths : public GlmDecode, public ::testing::WithParamInterface<DecodePath> {};

Settings with(Settings s, const Settings& more) {
  for (const auto& [k, v] : more) s[k] = v;
  return s;
}

// Positions 0-7 attend densely (staged kernels by default), positions 8 on through the indexer's
// selection (grouped kernels by default); every other kernel choice, and every way of bringing
// the experts in, must give the same logits.
//
// Attention kernels sum in different orders, so their results differ in the last bits. The
// routed experts round their inputs to 8 bits, and a value that sits on a code boundary turns
// such a last-bit difference into a full code step; so the attention kernels are compared with
// the routed and shared experts left out (every layer still runs its attention), and with the
// experts in they must agree on every greedy choice.
TEST_P(GlmDecodePaths, GiveTheDefaultLogits) {
  const DecodePath& c = GetParam();
  static const DecodeRun reference = decode({});
  static const DecodeRun attention_only = decode({{"DORV_GLM_SKIP_EXPERTS", "1"}});
  const DecodeRun run = decode(c.settings);
  ASSERT_EQ(run.logits.size(), kTokens);
  if (!c.attention) {
    EXPECT_LT(max_relative(run.logits, reference.logits), 1e-4) << c.name;
    if (c.settings.at("DORV_CACHE_MB") == "1") {
      // Five slots per layer for sixteen experts: steps mix resident and missing experts.
      EXPECT_GT(run.stats.hits, 0u);
      EXPECT_GT(run.stats.misses, 3u * 5u);
    }
    return;
  }
  for (size_t p = 0; p < kTokens; ++p) {
    EXPECT_EQ(argmax(run.logits[p]), argmax(reference.logits[p])) << c.name << " position " << p;
  }
  EXPECT_LT(max_relative(run.logits, reference.logits), 3e-2) << c.name;
  const DecodeRun alone = decode(with(c.settings, {{"DORV_GLM_SKIP_EXPERTS", "1"}}));
  EXPECT_LT(max_relative(alone.logits, attention_only.logits), 1e-4) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Glm, GlmDecodePaths,
    ::testing::Values(
        DecodePath{"single indexed kernel", {{"DORV_GLM_DECODE_GROUPED_ATTN", "0"}}},
        DecodePath{"fused dense kernel", {{"DORV_GLM_STAGED_ATTN", "0"}}},
        DecodePath{"generic dense kernel",
                   {{"DORV_GLM_STAGED_ATTN", "0"}, {"DORV_GLM_ATTN_OLD", "1"}}},
        // A cache too small for a layer's experts: resident experts run while the missing ones
        // load, in two batches combined once.
        DecodePath{"overlapped experts of a small cache", {{"DORV_CACHE_MB", "1"}}, false},
        DecodePath{"phased experts of a small cache",
                   {{"DORV_CACHE_MB", "1"}, {"DORV_GLM_PHASED", "1"}},
                   false},
        DecodePath{"experts read directly without a cache", {{"DORV_CACHE_MB", "0"}}, false}));

double figure(const std::string& log, const std::string& prefix, const std::string& name) {
  for (const std::string& line : lines_of(log)) {
    if (line.rfind(prefix, 0) != 0) continue;
    const size_t at = line.find(name + "=");
    if (at != std::string::npos) return std::stod(line.substr(at + name.size() + 1));
  }
  ADD_FAILURE() << "no " << name << " in a line starting \"" << prefix << "\":\n" << log;
  return 0.0;
}

bool same_3_digits(double a, double b) { return std::fabs(a - b) <= 5e-3 * std::fabs(b); }

TEST_F(GlmDecode, CpuReferenceCheckAgreesWithTheGpuFigures) {
  const DecodeRun run = decode({{"DORV_GLM_REF", "0"}, {"DORV_GLM_DBG", "1"}}, 2);
  ASSERT_EQ(run.logits.size(), 2u);
  const std::string cpu = "GLM CPU-ref L0 tok0:", gpu = "GLM L0 pos0 ";
  EXPECT_TRUE(same_3_digits(figure(run.log, cpu, "|attn|"), figure(run.log, gpu, "|attn|")));
  EXPECT_TRUE(same_3_digits(figure(run.log, cpu, "|o_proj|"), figure(run.log, gpu, "|o_proj|")));
  EXPECT_LT(figure(run.log, "GLM CPU-ref router L3:", "max|cpu-gpu|"), 5e-3);
  // At position 1 the two-token check attends over both positions, as the GPU does.
  EXPECT_TRUE(same_3_digits(figure(run.log, "GLM CPU-ref L0 tok1(pos1):", "|attn|"),
                            figure(run.log, "GLM L0 pos1 ", "|attn|")));
  // The checks change nothing.
  const DecodeRun plain = decode({}, 2);
  EXPECT_LT(max_relative(run.logits, plain.logits), 1e-6);
}

// The shared expert is the expert width times the image's shared-expert count wide; with a dense
// FFN of 512 and experts of 256, three shared experts are wider than the dense MLP, whose width
// once sized the decode buffers; a count of 0 is a model without a shared expert (and without
// its tensors). Decode, and a prefill continued by decode, must follow the float64 reference for
// every count, with the tolerances (and reasons) of the tests above and of the prefill tests:
// 3e-2 of the logits' scale for decode, 5e-2 for the prefill's F16 products.
TEST(GlmSharedExperts, DecodeAndPrefillFollowTheReferenceForNoneOneTwoAndThreeSharedExperts) {
  constexpr size_t kSteps = 12;  // the indexer (top-8) selects from position 8 on
  constexpr size_t kPrompt = 10;
  const std::vector<uint32_t> tokens = decode_tokens(kSteps, 256);
  for (uint32_t count : {0u, 1u, 2u, 3u}) {
    SCOPED_TRACE(::testing::Message() << count << " shared experts");
    TempDir dir;
    parvelin::testing::GlmTinyShape shape;
    shape.shared_experts = count;
    ASSERT_EQ(shape.dense_ffn, 512u);
    const std::string path =
        glm_image_plan(shape).write((dir.path() / "tiny.parvelin.gguf").string());

    Loaded decoded = load_image(path, with(default_settings(), {{"DORV_GLM_ROUTE_TRACE", "1"}}));
    ASSERT_TRUE(decoded.backend) << decoded.log;
    ::testing::internal::CaptureStderr();
    Logits steps;
    for (size_t i = 0; i < kSteps; ++i) {
      auto logits = (*decoded.backend)->forward(tokens[i], static_cast<int32_t>(i));
      if (!logits) break;
      steps.push_back(std::move(*logits));
    }
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(steps.size(), kSteps) << log;

    Loaded prefilled = load_image(path, default_settings());
    ASSERT_TRUE(prefilled.backend) << prefilled.log;
    Backend& b = **prefilled.backend;
    ::testing::internal::CaptureStderr();
    Logits after;  // the prefill's last logits, then each decoded step
    auto last =
        b.prefill(std::vector<TokenId>(tokens.begin(), tokens.begin() + kPrompt), 0, std::nullopt);
    if (last && *last) after.push_back(std::move(**last));
    for (size_t i = kPrompt; i < kSteps && after.size() == i - kPrompt + 1; ++i) {
      auto logits = b.forward(tokens[i], static_cast<int32_t>(i));
      if (logits) after.push_back(std::move(*logits));
    }
    const std::string prefill_log = ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(after.size(), kSteps - kPrompt + 1) << prefill_log;

    const nlohmann::json ref = run_reference(path, tokens, routes_of(log), dir.path().string());
    ASSERT_EQ(ref["steps"].size(), kSteps);
    for (size_t p = 0; p < kSteps; ++p) {
      const std::vector<float> expected = ref["steps"][p]["logits"].get<std::vector<float>>();
      EXPECT_LT(relative_difference(steps[p], expected), 3e-2) << "decode position " << p;
      EXPECT_EQ(argmax(steps[p]), argmax(expected)) << "decode position " << p;
      if (p + 1 >= kPrompt) {
        EXPECT_LT(relative_difference(after[p + 1 - kPrompt], expected), 5e-2)
            << "prefill, position " << p;
      }
    }
  }
}

}  // namespace
}  // namespace parvelin::glm52::testing
