// Decode steps on the tiny DeepSeek-4 images: compressed-cache growth, the route lines, the
// context-length refusal and the agreement of the host and GPU output-head paths.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "backends/deepseek4/decode_step.h"
#include "backends/deepseek4/ds4_fixture.h"
#include "backends/shared_gpu/context.h"
#include "backends/shared_gpu/ds4_gpu.h"
#include "gpu/emu/control.h"

namespace parvelin::deepseek4::testing {
namespace {

using parvelin::testing::ds4_image_plan;
using parvelin::testing::Ds4Experts;
using parvelin::testing::Ds4ImagePlan;
using parvelin::testing::Ds4TinyShape;
using parvelin::testing::TempDir;

int32_t token_at(int32_t i) { return (i * 37 + 11) % 1000; }

TEST(Ds4Decode, EightTokensFillTheRatio4CachesAndGiveFiniteLogits) {
  TempDir dir;
  InstalledSettings settings(default_settings());
  Loaded l = load_image(write_plan(dir, ds4_image_plan()));
  ASSERT_TRUE(l.model) << l.log;
  for (int32_t p = 0; p < 8; ++p) {
    const float* logits = ds4_forward(l.model.get(), token_at(p), p);
    ASSERT_NE(logits, nullptr) << p;
    for (uint32_t v = 0; v < l.model->vocab_size; ++v) ASSERT_TRUE(std::isfinite(logits[v])) << p;
  }
  EXPECT_EQ(l.model->gpu->status, 0) << l.model->gpu->error;
  EXPECT_EQ(l.model->gpu->ds4_comp_counts[2], 2);
  EXPECT_EQ(l.model->gpu->ds4_index_counts[2], 2);
  EXPECT_EQ(l.model->gpu->ds4_comp_counts[3], 0);
}

TEST(Ds4Decode, The128thTokenClosesTheFirstRatio128Group) {
  TempDir dir;
  InstalledSettings settings(default_settings());
  Loaded l = load_image(write_plan(dir, ds4_image_plan()));
  ASSERT_TRUE(l.model) << l.log;
  const std::vector<int32_t>& comp = l.model->gpu->ds4_comp_counts;
  for (int32_t p = 0; p < 128; ++p) {
    // Before the group's last position nothing is pooled on the ratio-128 layer.
    ASSERT_EQ(comp[3], 0) << p;
    ASSERT_NE(ds4_forward(l.model.get(), token_at(p), p), nullptr) << p;
  }
  EXPECT_EQ(l.model->gpu->status, 0) << l.model->gpu->error;
  EXPECT_EQ(comp[3], 1);
  EXPECT_EQ(comp[2], 32);
  EXPECT_EQ(l.model->gpu->ds4_index_counts[2], 32);
  EXPECT_EQ(comp[0], 0);
  EXPECT_EQ(comp[1], 0);
}

// Logits of the first n tokens under the given settings, on a freshly loaded image.
std::vector<std::vector<float>> decode(const std::string& path, const Settings& extra, int32_t n,
                                       std::string* log = nullptr) {
  Settings s = default_settings();
  for (const auto& [k, v] : extra) s[k] = v;
  InstalledSettings settings(s);
  Loaded l = load_image(path);
  EXPECT_TRUE(l.model) << l.log;
  std::vector<std::vector<float>> out;
  if (!l.model) return out;
  ::testing::internal::CaptureStderr();
  for (int32_t p = 0; p < n; ++p) {
    const float* logits = ds4_forward(l.model.get(), token_at(p), p);
    if (logits == nullptr) break;
    out.emplace_back(logits, logits + l.model->vocab_size);
  }
  const std::string text = ::testing::internal::GetCapturedStderr();
  if (log != nullptr) *log = text;
  return out;
}

TEST(Ds4Decode, RouteLinesOnePerLayerAndTheHashLayerWeightsSumToTheRoutedScale) {
  TempDir dir;
  const std::string path = write_plan(dir, ds4_image_plan());
  std::string log;
  // Any value, "0" included, turns the lines on.
  ASSERT_EQ(decode(path, {{"DORV_DS4_DEBUG_ROUTE", "0"}}, 2, &log).size(), 2u);
  std::vector<std::string> routes;
  for (const std::string& line : lines_of(log)) {
    if (line.rfind("DS4 route normal L", 0) == 0) routes.push_back(line);
  }
  ASSERT_EQ(routes.size(), 8u) << log;
  for (size_t i = 0; i < routes.size(); ++i) {
    EXPECT_THAT(routes[i], ::testing::StartsWith("DS4 route normal L" + std::to_string(i % 4) + ":"));
    EXPECT_THAT(routes[i], ::testing::MatchesRegex(R"(DS4 route normal L[0-9]:( [0-9]+:[0-9]+\.[0-9]{7}){4})"));
  }
  for (size_t step : {0u, 4u}) {
    std::istringstream items(routes[step].substr(routes[step].find(':') + 1));
    double sum = 0.0;
    for (std::string item; items >> item;) sum += std::stod(item.substr(item.find(':') + 1));
    char text[32];
    std::snprintf(text, sizeof text, "%.7f", sum);
    EXPECT_STREQ(text, "1.5000000") << routes[step];
  }
}

TEST(Ds4Decode, AStepAtTheContextLengthPrintsThePositionLineAndFails) {
  TempDir dir;
  const std::string path = write_plan(dir, ds4_image_plan());
  std::string log;
  const auto logits = decode(path, {{"DORV_CTX_SIZE", "6"}}, 7, &log);
  EXPECT_EQ(logits.size(), 6u);
  EXPECT_TRUE(has_line(log, "GPU: DS4 position 6 exceeds GPU context length 6; increase the "
                            "configured context size"))
      << log;
}

TEST(Ds4Decode, HostAndGpuOutputHeadPathsAgree) {
  TempDir dir;
  const std::string path = write_plan(dir, ds4_image_plan());
  const auto host = decode(path, {}, 5);
  ASSERT_EQ(host.size(), 5u);
  for (const char* value : {"1", "serial"}) {
    const auto gpu = decode(path, {{"DORV_DS4_GPU_LOGITS", value}}, 5);
    ASSERT_EQ(gpu.size(), 5u) << value;
    for (size_t p = 0; p < host.size(); ++p) {
      double diff = 0.0, scale = 0.0;
      for (size_t v = 0; v < host[p].size(); ++v) {
        diff = std::max(diff, std::fabs(double(host[p][v]) - gpu[p][v]));
        scale = std::max(scale, std::fabs(double(host[p][v])));
      }
      EXPECT_LT(diff / scale, 1e-5) << value << " position " << p;
    }
  }
}

// Every tensor the load fetches as f32 is decoded on the host whatever type it is stored as, and
// the compressor, indexer and output projections go to matrix-vector kernels that take BF16 too:
// an image with such tensors in another of those types loads and, its values the same up to the
// type's rounding, decodes to the same logits as the tiny image.
TEST(Ds4Decode, TensorsInOtherTypesTheBackendRunsGiveTheSameLogits) {
  TempDir dir;
  const auto want = decode(write_plan(dir, ds4_image_plan(), "tiny.gguf"), {}, 5);
  ASSERT_EQ(want.size(), 5u);
  const struct Case {
    const char* what;
    std::vector<std::string> tensors;
    GgmlType type;
    double tolerance;  // 0: the tiny image's values, multiples of 1/1024, fit the type exactly
  } cases[] = {
      {"routers in F16",
       {"blk.0.ffn_gate_inp.weight", "blk.1.ffn_gate_inp.weight", "blk.2.ffn_gate_inp.weight",
        "blk.3.ffn_gate_inp.weight"},
       GgmlType::F16,
       0.0},
      {"routers in BF16",
       {"blk.1.ffn_gate_inp.weight", "blk.3.ffn_gate_inp.weight"},
       GgmlType::BF16,
       0.0},
      {"routers in Q8_0",
       {"blk.1.ffn_gate_inp.weight", "blk.2.ffn_gate_inp.weight"},
       GgmlType::Q8_0,
       1e-2},
      {"norms in Q8_0",
       {"blk.0.attn_norm.weight", "output_norm.weight", "blk.2.attn_compressor_norm.weight"},
       GgmlType::Q8_0,
       1e-2},
      {"hyper-connection and pooling weights in BF16",
       {"blk.1.hc_ffn_fn.weight", "output_hc_fn.weight", "blk.2.indexer_compressor_ape.weight"},
       GgmlType::BF16,
       0.0},
      // Projections the matrix-vector kernels take in BF16 as well.
      {"compressor, indexer and output projections in BF16",
       {"blk.2.attn_compressor_kv.weight", "blk.3.attn_compressor_gate.weight",
        "blk.2.indexer_compressor_kv.weight", "blk.2.indexer.proj.weight", "output.weight"},
       GgmlType::BF16,
       1e-2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Ds4ImagePlan plan = ds4_image_plan();
    for (const std::string& t : c.tensors) plan.tensor(t).type = c.type;
    const auto got = decode(write_plan(dir, plan, "variant.gguf"), {}, 5);
    ASSERT_EQ(got.size(), want.size());
    for (size_t p = 0; p < want.size(); ++p) {
      EXPECT_LE(relative_difference(got[p], want[p]), c.tolerance) << "position " << p;
    }
  }
}

// The device step holds at most ten experts per token: an image asking for eleven is refused at
// load, and the staged-expert routine itself refuses eleven with nothing queued.
TEST(Ds4Decode, ElevenExpertsPerTokenAreRefusedAtLoadAndByTheStagedStep) {
  TempDir dir;
  InstalledSettings settings(default_settings());
  Ds4TinyShape shape;
  shape.experts_used = 11;
  Loaded eleven = load_image(write_plan(dir, ds4_image_plan(shape)));
  EXPECT_FALSE(eleven.model);
  EXPECT_THAT(eleven.log,
              ::testing::HasSubstr("model: deepseek4.expert_used_count is 11; expected 1 to 10\n"));

  Loaded l = load_image(write_plan(dir, ds4_image_plan()));
  ASSERT_TRUE(l.model) << l.log;
  std::vector<uint64_t> addresses(11, 0);
  std::vector<float> weights(11, 0.1f);
  const Ds4NativeModel& m = *l.model;
  emu::set_record_mode(emu::RecordMode::RecordAndRun);
  emu::take_launch_records();
  EXPECT_EQ(ds4_gpu_run_staged_experts(l.model->gpu.get(), addresses.data(), weights.data(), 11,
                                       int32_t(m.n_embd), int32_t(m.n_ff_expert),
                                       m.expert_gate_bytes, m.expert_up_bytes, m.expert_stride,
                                       int32_t(m.expert_gate_type), int32_t(m.expert_up_type),
                                       int32_t(m.layers[0].expert_down_type), nullptr, 0),
            -1);
  EXPECT_TRUE(emu::take_launch_records().empty());
  emu::set_record_mode(emu::RecordMode::Off);
}

}  // namespace
}  // namespace parvelin::deepseek4::testing
