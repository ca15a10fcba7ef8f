// One decode token on the emulated GPU, layer by layer, against the independent float64
// reference (reference/qwen_decode_reference.py) on a narrow test image; the attention paths
// against each other; and the refusals that must come before any work is queued.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>

#include "gpu/emu/control.h"
#include "logit_compare.h"
#include "qwen_gpu_fixture.h"
#include "qwen_reference.h"
#include "support/qwen_test_image.h"
#include "support/temp_dir.h"

namespace parvelin::qwen35moe::testing {
namespace {

using parvelin::testing::kQwenDecodeTestShape;
using parvelin::testing::TempDir;
using parvelin::testing::write_qwen_test_image;

// A seed whose twenty greedy choices all lead by more than the tolerance below.
constexpr uint32_t kSeed = 4;

class QwenDecode : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    image_ = write_qwen_test_image(dir_->path().string(), kQwenDecodeTestShape, kSeed);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static TempDir* dir_;
  static std::string image_;
};
TempDir* QwenDecode::dir_ = nullptr;
std::string QwenDecode::image_;

// Tolerances. The weights are the same decoded 4-bit values on both sides, but every GPU product
// takes its input as 8-bit values with one scale per 32 (each value moves by up to half a step,
// about 0.5 % rms) and accumulates in f32, while the reference keeps every activation in float64.
// A network of random weights carries such perturbations on through four layers and twenty
// positions of recurrent state: a reference that rounds its own activations to 8 bits differs from
// the float64 one by as much as the GPU does. On this image that is up to about 2 % of the largest
// logit and 0.3 % of a residual norm. Bounds: 4 % and 1 %. Mistakes of the model's arithmetic (a
// wrong head pairing, rotation, decay or gate) move them by far more; the greedy choice must not
// move at all.
constexpr double kLogitTolerance = 4e-2;
constexpr double kNormTolerance = 1e-2;
// Routing is teacher-forced: the reference uses the GPU's experts. Where its own top-8 differs,
// the 8th and 9th experts must have been close in the reference's probabilities: router logits
// move by up to about 0.2 with the inputs above, which at the 8th expert's probability (about
// 0.03) is a gap below 0.01.
constexpr double kNearTie = 1e-2;

TEST_F(QwenDecode, TwentyGreedyTokensMatchTheIndependentReference) {
  const QwenShape& s = kQwenDecodeTestShape;
  LoadedQwen gpu(image_, s, GpuSettings{});
  constexpr int kTokens = 20;
  std::vector<int32_t> tokens{1};
  std::vector<int32_t> routes;
  std::vector<double> norms;
  std::vector<float> logits;
  for (int p = 0; p < kTokens; ++p) {
    std::vector<int32_t> ids;
    std::vector<double> layer_norms;
    std::vector<float> token_logits;
    gpu.decode(tokens[p], p, ids, layer_norms, token_logits);
    routes.insert(routes.end(), ids.begin(), ids.end());
    norms.insert(norms.end(), layer_norms.begin(), layer_norms.end());
    logits.insert(logits.end(), token_logits.begin(), token_logits.end());
    if (p + 1 < kTokens) tokens.push_back(argmax(token_logits));
  }
  auto ref = run_reference(dir_->path(), image_, tokens, &routes, static_cast<int>(s.layers),
                           static_cast<int>(s.vocab));
  ASSERT_TRUE(ref) << "the reference did not run";

  double worst_logits = 0;
  double worst_norm = 0;
  int forced = 0;
  double min_gap = 1e9;  // smallest top-1 lead of the reference, relative to its top logit
  for (int p = 0; p < kTokens; ++p) {
    SCOPED_TRACE("position " + std::to_string(p));
    for (uint32_t l = 0; l < s.layers; ++l) {
      const size_t cell = p * s.layers + l;
      const double err = std::fabs(norms[cell] - ref->norms[cell]) / ref->norms[cell];
      worst_norm = std::max(worst_norm, err);
      EXPECT_LT(err, kNormTolerance) << "layer " << l;
      if (ref->agree[cell] == 0) {
        ++forced;
        EXPECT_LT(ref->margins[cell], kNearTie) << "layer " << l << " chose other experts";
      }
    }
    const float* got = logits.data() + size_t(p) * s.vocab;
    const double* expected = ref->logits.data() + size_t(p) * s.vocab;
    const double err = normalised_error(got, expected, s.vocab);
    worst_logits = std::max(worst_logits, err);
    EXPECT_LT(err, kLogitTolerance);
    const int ref_top = static_cast<int>(std::max_element(expected, expected + s.vocab) - expected);
    EXPECT_EQ(argmax(std::vector<float>(got, got + s.vocab)), ref_top);
    std::vector<double> sorted(expected, expected + s.vocab);
    std::partial_sort(sorted.begin(), sorted.begin() + 2, sorted.end(), std::greater<>());
    min_gap = std::min(min_gap, (sorted[0] - sorted[1]) / std::fabs(sorted[0]));
  }
  std::printf(
      "reference comparison: worst normalised logit error %.3g, worst residual norm "
      "error %.3g, smallest top-1 lead %.3g, %d of %d layer routings differ from the "
      "reference's own choice\n",
      worst_logits, worst_norm, min_gap, forced, kTokens * static_cast<int>(s.layers));

  // Wall time of one token without the per-layer read-backs, next to the reference's step.
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(q35_gpu_embed(gpu.ctx(), 3, kTokens), 0);
  for (uint32_t l = 0; l < s.layers; ++l) {
    ASSERT_EQ(q35_gpu_layer_route(gpu.ctx(), l, kTokens, nullptr, nullptr), 0);
    ASSERT_EQ(
        q35_gpu_layer_experts(gpu.ctx(), l, nullptr, nullptr, gpu.part_bytes(), gpu.part_bytes()),
        0);
  }
  std::vector<float> last(s.vocab);
  ASSERT_EQ(q35_gpu_logits(gpu.ctx(), last.data(), static_cast<int32_t>(s.vocab)), 0);
  const double gpu_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("one decode token: emulated GPU %.1f ms, numpy reference %.1f ms\n",
              gpu_seconds * 1e3, ref->step_seconds * 1e3);
}

TEST_F(QwenDecode, ExpertsHandedOverByAddressMatchTheDirectTable) {
  const QwenShape& s = kQwenDecodeTestShape;
  LoadedQwen direct(image_, s, GpuSettings{});
  GpuSettings by_address;
  by_address.direct_table = false;
  LoadedQwen host(image_, s, by_address);
  for (int p = 0; p < 4; ++p) {
    SCOPED_TRACE("position " + std::to_string(p));
    std::vector<int32_t> ids_a, ids_b;
    std::vector<double> norms_a, norms_b;
    std::vector<float> logits_a, logits_b;
    direct.decode(10 + p, p, ids_a, norms_a, logits_a);
    host.decode(10 + p, p, ids_b, norms_b, logits_b);
    EXPECT_EQ(ids_a, ids_b);
    EXPECT_EQ(logits_b, logits_a);
  }
}

}  // namespace
}  // namespace parvelin::qwen35moe::testing
