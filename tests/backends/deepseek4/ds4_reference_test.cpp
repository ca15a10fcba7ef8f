// Decoding the tiny DeepSeek-4 images (Q4_K and MXFP4 experts) token by token against the
// float64 numpy reference (ds4_reference.py), which reads the image with its own decoders. The
// engine's expert choice of every layer (its route lines) is handed to the reference, so that a
// near-tie flipped by single-precision rounding cannot make the two runs diverge; the reference
// reports its own choice, which must agree wherever its margin is clear.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>

#include "backends/deepseek4/decode_step.h"
#include "backends/deepseek4/ds4_fixture.h"
#include "backends/deepseek4/ds4_reference_runner.h"
#include "backends/shared_gpu/context.h"

namespace parvelin::deepseek4::testing {
namespace {

using parvelin::testing::Ds4Experts;
using parvelin::testing::ds4_image_plan;
using parvelin::testing::Ds4TinyShape;
using parvelin::testing::TempDir;
using Logits = std::vector<std::vector<float>>;

constexpr int32_t kTokens = 40;
int32_t token_at(int32_t i) { return (i * 37 + 11) % 1000; }

struct DecodeRun {
  Logits logits;
  std::string log;
  std::vector<int32_t> compressed;  // per layer after the last step
};

DecodeRun decode(const std::string& path, int32_t n) {
  Settings s = default_settings();
  s["DORV_DS4_DEBUG_ROUTE"] = "1";
  InstalledSettings settings(s);
  Loaded l = load_image(path);
  DecodeRun run;
  EXPECT_TRUE(l.model) << l.log;
  if (!l.model) return run;
  ::testing::internal::CaptureStderr();
  for (int32_t p = 0; p < n; ++p) {
    const float* logits = ds4_forward(l.model.get(), token_at(p), p);
    if (logits == nullptr) {
      ADD_FAILURE() << "position " << p;
      break;
    }
    run.logits.emplace_back(logits, logits + l.model->vocab_size);
  }
  run.log = ::testing::internal::GetCapturedStderr();
  run.compressed = l.model->gpu->ds4_comp_counts;
  return run;
}

// "DS4 route normal L{l}: id:w ..." lines, one per layer and step, as {P: {L: [ids]}}.
nlohmann::json routes_of(const std::string& log, int32_t layers) {
  nlohmann::json routes = nlohmann::json::object();
  static const std::regex line(R"(DS4 route normal L(\d+):(.*))");
  int32_t count = 0;
  for (const std::string& l : lines_of(log)) {
    std::smatch m;
    if (!std::regex_match(l, m, line)) continue;
    std::vector<int> ids;
    std::stringstream items(m[2].str());
    for (std::string item; items >> item;) ids.push_back(std::stoi(item.substr(0, item.find(':'))));
    routes[std::to_string(count / layers)][m[1].str()] = ids;
    ++count;
  }
  return routes;
}

nlohmann::json reference(const TempDir& dir, const std::string& image,
                         const nlohmann::json& forced, int32_t n) {
  std::vector<int32_t> tokens;
  for (int32_t i = 0; i < n; ++i) tokens.push_back(token_at(i));
  return run_reference(dir, image, tokens,
                       " --forced-routes " + write_json(dir, "routes.json", forced));
}

struct ReferenceCase {
  Ds4Experts format;
  float swiglu_clamp;  // 0: the image carries no clamp
  int32_t tokens;
  // Gate, up and down parts of K-quant experts, and the type of every shared-expert matrix.
  std::array<GgmlType, 3> k_parts = {GgmlType::Q4_K, GgmlType::Q4_K, GgmlType::Q4_K};
  GgmlType shared = GgmlType::Q8_0;
};

class Ds4Reference : public ::testing::TestWithParam<ReferenceCase> {};

TEST_P(Ds4Reference, FortyStepsFollowTheFloat64Reference) {
  TempDir dir;
  Ds4TinyShape shape;
  shape.expert_format = GetParam().format;
  auto plan = ds4_image_plan(shape);
  plan.swiglu_clamp = GetParam().swiglu_clamp;
  plan.k_parts = GetParam().k_parts;
  for (uint32_t l = 0; l < shape.layers(); ++l) {
    for (const char* m : {"gate", "up", "down"}) {
      plan.tensor("blk." + std::to_string(l) + ".ffn_" + m + "_shexp.weight").type =
          GetParam().shared;
    }
  }
  const std::string path = write_plan(dir, plan);
  const int32_t tokens = GetParam().tokens;
  const DecodeRun run = decode(path, tokens);
  ASSERT_EQ(run.logits.size(), size_t(tokens));
  const nlohmann::json ref = reference(dir, path, routes_of(run.log, 4), tokens);
  const auto& steps = ref["steps"];
  ASSERT_EQ(steps.size(), size_t(tokens));
  double worst = 0.0;
  for (int32_t p = 0; p < tokens; ++p) {
    const std::vector<float> expected = steps[size_t(p)]["logits"].get<std::vector<float>>();
    ASSERT_EQ(expected.size(), run.logits[size_t(p)].size());
    const double rel = relative_difference(run.logits[size_t(p)], expected);
    worst = std::max(worst, rel);
    // Both sides round the same activations to 8 bits (Q8_0 projections, MXFP4 experts); what
    // remains is single-precision arithmetic through four layers and the Q4_K experts' own
    // activation rounding, which the reference does not model: measured at most 2e-5 (Q4_K)
    // and 4e-7 (MXFP4) of the logits' scale over the 40 steps, checked with a tenfold margin.
    EXPECT_LT(rel, 2e-4) << "position " << p;
    EXPECT_EQ(argmax(run.logits[size_t(p)]), argmax(expected)) << "position " << p;
    // The reference's own choice agrees with the engine's wherever its margin is clear.
    for (const auto& [layer, own] : steps[size_t(p)]["routes"].items()) {
      const auto& margin = steps[size_t(p)]["margins"][layer];
      if (margin.is_null() || margin.get<double>() > 1e-3) {
        std::vector<int> engine = routes_of(run.log, 4)[std::to_string(p)][layer];
        std::vector<int> mine = own.get<std::vector<int>>();
        std::sort(engine.begin(), engine.end());
        std::sort(mine.begin(), mine.end());
        EXPECT_EQ(engine, mine) << "position " << p << " layer " << layer;
      }
    }
  }
  // A clamp that bites bounds a good share of the expert inputs (of tokens x 4 layers x
  // 5 experts x 2 x 256).
  const int64_t clamped = steps[size_t(tokens - 1)]["clamped"].get<int64_t>();
  if (GetParam().swiglu_clamp > 0.0f) {
    EXPECT_GT(clamped, 10000);
  } else {
    EXPECT_EQ(clamped, 0);
  }
  // Every fourth position closes a ratio-4 group; none reaches the first ratio-128 group.
  EXPECT_EQ(run.compressed, (std::vector<int32_t>{0, 0, tokens / 4, 0}));
  EXPECT_EQ(steps[size_t(tokens - 1)]["compressed"].get<std::vector<int32_t>>(), run.compressed);
  std::printf("worst relative logit difference: %.3g\n", worst);
}

// The clamped cases take limits below the larger expert inputs of the tiny images (the 90th
// percentile of |up| is about 1.5 for the shared and MXFP4 routed experts, hundreds for the Q4_K
// routed experts). The clamp gives the MXFP4 intermediates many values of a regular form whose
// 8-bit rounding falls within single-precision error of a half-way point; where the engine and
// the reference round such a value apart, the runs part by about 1e-2 from then on (at a limit
// of 1.37 after 22 positions, at 1 after 2). That case therefore checks 20 positions, with
// some 35000 inputs bounded; the clamped MXFP4 maths is also held value by value against a
// double product in ds4_experts_test.
INSTANTIATE_TEST_SUITE_P(BothFormatsWithAndWithoutTheSwigluClamp, Ds4Reference,
                         ::testing::Values(ReferenceCase{Ds4Experts::Q4K, 0.0f, kTokens},
                                           ReferenceCase{Ds4Experts::Mxfp4, 0.0f, kTokens},
                                           ReferenceCase{Ds4Experts::Q4K, 1.0f, kTokens},
                                           ReferenceCase{Ds4Experts::Mxfp4, 1.37f, 20}));

// Real quantised images mix K-quant parts, each mix on its own expert path: Q4_K gate and up over
// Q6_K down with F16 shared experts (the sequential path), Q5_K gate over Q4_K up and Q5_K down
// (also sequential: no batched Q5_K kernel takes the input all experts share), Q6_K gate and up
// over Q5_K down (fused Q6_K gate/up, per-expert Q5_K down) and Q4_K gate over Q6_K up and down
// (separate shared-input products, per-expert Q6_K down). Measured at most 3.3e-6 of the logits'
// scale, within the Q4_K images' bound. (With the clamp, a mix of Q4_K gate and up over Q6_K
// down is an ill-conditioned image: a relative change of 1e-7 in the reference's own expert
// outputs moves its logits by 2e-5, against 3e-7 on the Q4_K image; the clamp's kernel is the
// one the clamped Q4_K case checks.)
using K = GgmlType;
INSTANTIATE_TEST_SUITE_P(
    MixedKQuantParts, Ds4Reference,
    ::testing::Values(
        ReferenceCase{Ds4Experts::Q4K, 0.0f, kTokens, {K::Q4_K, K::Q4_K, K::Q6_K}, K::F16},
        ReferenceCase{Ds4Experts::Q4K, 0.0f, kTokens, {K::Q5_K, K::Q4_K, K::Q5_K}},
        ReferenceCase{Ds4Experts::Q4K, 0.0f, kTokens, {K::Q6_K, K::Q6_K, K::Q5_K}},
        ReferenceCase{Ds4Experts::Q4K, 0.0f, kTokens, {K::Q4_K, K::Q6_K, K::Q6_K}}));

}  // namespace
}  // namespace parvelin::deepseek4::testing
