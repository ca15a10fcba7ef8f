// A batched prefill on the emulated GPU against decode steps of the same prompt (logits and the
// state left behind), the partial protocol against the whole prefill, and the prefill's own
// routing against the independent float64 reference (reference/qwen_decode_reference.py).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>

#include "decode_image_suite.h"
#include "logit_compare.h"
#include "prefill_fixture.h"
#include "qwen_reference.h"
#include "support/qwen_test_image.h"

namespace parvelin::qwen35moe::testing {
namespace {

using parvelin::testing::kQwenDecodeTestShape;

const QwenShape& kShape = kQwenDecodeTestShape;

// Tolerances. Prefill and decode read the same 4-bit weights and quantise activations to 8 bits
// by the same rule, but the prefill's router multiplies the F16 router with the f32 state where
// decode uses Q8 copies of both, so where two experts are near-tied the two may route a token
// differently, and that difference is carried on through the layers and the recurrent state. On
// this image the last-token logits then differ by up to about 2.7 % of the largest logit; the
// bound is the one decode itself holds against the float64 reference, 4 %.
// Under the same routing (decode handed the prefill's experts and weights) the two differ only in
// the order of their f32 sums: the tiled kernels from 48 tokens on sum in another order, and the
// per-pair expert kernel adds a token's eight experts atomically in whatever order they finish.
// Where such a sum lands on the other side of an 8-bit rounding boundary the next product's input
// moves by a whole step, and that grows through the layers and the recurrent state: measured from
// 1e-7 (no boundary crossed) to 0.9 % of the largest logit, growing from 1e-7 in the first layer's
// state. Bound 2 %, for the logits and for the state left behind; the partial protocol against
// the whole prefill (the same kernels) likewise. A wrong position, rotation, state hand-over or
// expert weight moves them by tens of percent.
constexpr double kOwnRoutingTolerance = 4e-2;
constexpr double kSumOrderTolerance = 2e-2;
// Against the float64 reference with the prefill's routing forced, as the decode test argues.
constexpr double kReferenceTolerance = 4e-2;

// Logits within the tolerance, and the same greedy choice when the lead is clear.
void expect_same_logits(const std::vector<float>& got, const std::vector<float>& expected,
                        double tolerance) {
  ASSERT_EQ(got.size(), expected.size());
  EXPECT_LT(normalised_error(got.data(), expected.data(), got.size()), tolerance);
  std::vector<float> sorted = expected;
  std::partial_sort(sorted.begin(), sorted.begin() + 2, sorted.end(), std::greater<>());
  if ((sorted[0] - sorted[1]) / std::fabs(sorted[0]) > 2 * tolerance) {
    EXPECT_EQ(argmax(got), argmax(expected));
  }
}

template <class T>
std::vector<T> read_back(const void* device, uint64_t count) {
  std::vector<T> out(count);
  (void)hipMemcpy(out.data(), device, count * sizeof(T), hipMemcpyDeviceToHost);
  return out;
}

// Every DeltaNet layer's recurrent state, and the first `rows` cache rows of every full-attention
// layer, of two contexts.
void expect_same_state(QwenGpuContext* got, QwenGpuContext* expected, uint64_t rows,
                       double tolerance) {
  (void)q35_gpu_synchronize(got);
  (void)q35_gpu_synchronize(expected);
  const QwenShape& s = got->shape;
  for (uint32_t l = 0; l < s.layers; ++l) {
    SCOPED_TRACE("layer " + std::to_string(l));
    const LayerState& a = got->layer_state[l];
    const LayerState& b = expected->layer_state[l];
    if (!s.is_full_attention(l)) {
      for (auto [x, y, count] :
           {std::tuple{a.conv_state.get(), b.conv_state.get(), conv_state_floats(s)},
            std::tuple{a.delta_state.get(), b.delta_state.get(), delta_state_floats(s)}}) {
        const auto gx = read_back<float>(x, count);
        const auto gy = read_back<float>(y, count);
        EXPECT_LT(normalised_error(gx.data(), gy.data(), count), tolerance);
      }
      continue;
    }
    ASSERT_FALSE(got->f16_kv);  // f32 caches compared here
    for (auto [x, y] : {std::pair{a.key_cache.get(), b.key_cache.get()},
                        std::pair{a.value_cache.get(), b.value_cache.get()}}) {
      const uint64_t count = rows * key_cache_width(s);
      const auto gx = read_back<float>(x, count);
      const auto gy = read_back<float>(y, count);
      EXPECT_LT(normalised_error(gx.data(), gy.data(), count), tolerance);
    }
  }
}

class QwenPrefill : public DecodeImageSuite {
 protected:
  static GpuSettings settings(bool direct_table = true, bool f16_kv = false) {
    GpuSettings g;
    g.context_tokens = 128;
    g.direct_table = direct_table;
    g.f16_kv = f16_kv;
    return g;
  }
};

// n = 1 and 47 take the row-batched products and the per-pair experts with the shared expert on
// the main stream; 48 and 70 the tiled products, the sorted tiles and the second stream. The
// prefilling context is reset between the sizes, so that its buffers grow from 1 to 70 tokens.
TEST_F(QwenPrefill, PrefillThenOneTokenGivesTheLogitsOfDecodeSteps) {
  const std::vector<uint32_t> tokens = prompt_tokens(71, kShape.vocab);
  LoadedQwen decoder(image_, kShape, settings());
  std::vector<std::vector<float>> decoded;
  for (int p = 0; p < 71; ++p) {
    decoded.push_back(decode_step(decoder.ctx(), kShape, decoder.part_bytes(), tokens[p], p));
  }
  LoadedQwen prefiller(image_, kShape, settings());
  for (int n : {1, 47, 48, 70}) {
    SCOPED_TRACE("n = " + std::to_string(n));
    ASSERT_EQ(q35_gpu_reset(prefiller.ctx()), 0);
    const std::vector<uint32_t> prompt(tokens.begin(), tokens.begin() + n);
    const auto last = full_prefill(prefiller.ctx(), kShape, prefiller.part_bytes(), prompt, 0);
    expect_same_logits(last, decoded[n - 1], kOwnRoutingTolerance);
    EXPECT_EQ(prefiller.ctx()->prefill.capacity, n);
    const auto next = decode_step(prefiller.ctx(), kShape, prefiller.part_bytes(), tokens[n], n);
    expect_same_logits(next, decoded[n], kOwnRoutingTolerance);
    std::printf("n = %d: prefill logits differ from decode by %.3g, the next token's by %.3g\n", n,
                normalised_error(last.data(), decoded[n - 1].data(), last.size()),
                normalised_error(next.data(), decoded[n].data(), next.size()));
  }
  // A shorter prompt keeps the larger buffers.
  ASSERT_EQ(q35_gpu_reset(prefiller.ctx()), 0);
  (void)full_prefill(prefiller.ctx(), kShape, prefiller.part_bytes(),
                     std::vector<uint32_t>(tokens.begin(), tokens.begin() + 5), 0);
  EXPECT_EQ(prefiller.ctx()->prefill.capacity, 70);
}

// Decode handed the prefill's own routing must end where the prefill ends: the same logits, the
// same recurrent state and the same cache rows, on both expert paths.
TEST_F(QwenPrefill, PrefillLeavesTheStateOfDecodeStepsUnderTheSameRouting) {
  LoadedQwen prefiller(image_, kShape, settings(false));
  LoadedQwen decoder(image_, kShape, settings(false));
  for (int n : {10, 48}) {
    SCOPED_TRACE("n = " + std::to_string(n));
    ASSERT_EQ(q35_gpu_reset(prefiller.ctx()), 0);
    ASSERT_EQ(q35_gpu_reset(decoder.ctx()), 0);
    const std::vector<uint32_t> prompt = prompt_tokens(n, kShape.vocab, 17);
    PartialPlan plan;
    plan.fetch_router_values = true;
    const PartialRun run = partial_prefill(prefiller, kShape, prompt, 0, plan);
    const auto decoded = decode_forced(decoder, kShape, prompt, 0, run.routes, run.weights);
    const double err = normalised_error(run.logits.data(), decoded.data(), decoded.size());
    std::printf("n = %d under the same routing: logits differ by %.3g\n", n, err);
    expect_same_logits(run.logits, decoded, kSumOrderTolerance);
    expect_same_state(prefiller.ctx(), decoder.ctx(), static_cast<uint64_t>(n), kSumOrderTolerance);
  }
}

// With F16 caches the first prefill attends to its own f32 keys and values, a later one to the
// cache, the rows it has just written included.
TEST_F(QwenPrefill, PrefillAfterPrefillWithF16CachesFollowsDecode) {
  const std::vector<uint32_t> tokens = prompt_tokens(50, kShape.vocab, 5);
  LoadedQwen prefiller(image_, kShape, settings(false, true));
  PartialPlan plan;
  plan.fetch_router_values = true;
  const std::vector<uint32_t> first(tokens.begin(), tokens.begin() + 20);
  const std::vector<uint32_t> second(tokens.begin() + 20, tokens.end());
  PartialRun run = partial_prefill(prefiller, kShape, first, 0, plan);
  const PartialRun later = partial_prefill(prefiller, kShape, second, 20, plan);
  run.routes.insert(run.routes.end(), later.routes.begin(), later.routes.end());
  run.weights.insert(run.weights.end(), later.weights.begin(), later.weights.end());
  LoadedQwen decoder(image_, kShape, settings(false, true));
  const auto decoded = decode_forced(decoder, kShape, tokens, 0, run.routes, run.weights);
  const double err = normalised_error(later.logits.data(), decoded.data(), decoded.size());
  std::printf("two prefills with F16 caches: logits differ from decode by %.3g\n", err);
  expect_same_logits(later.logits, decoded, kSumOrderTolerance);
}

// The partial protocol with every expert in place, and with some of them copied through the
// miss slab, is the whole prefill split at each layer's routing.
TEST_F(QwenPrefill, PartialPrefillEqualsTheWholePrefillWhereverItsExpertsLive) {
  LoadedQwen whole(image_, kShape, settings());
  LoadedQwen partial(image_, kShape, settings(false));
  for (int n : {10, 48}) {
    SCOPED_TRACE("n = " + std::to_string(n));
    ASSERT_EQ(q35_gpu_reset(whole.ctx()), 0);
    const std::vector<uint32_t> prompt = prompt_tokens(n, kShape.vocab, 3);
    const auto expected = full_prefill(whole.ctx(), kShape, whole.part_bytes(), prompt, 0);
    for (bool slab : {false, true}) {
      SCOPED_TRACE(slab ? "odd experts through the slab" : "every expert in place");
      ASSERT_EQ(q35_gpu_reset(partial.ctx()), 0);
      PartialPlan plan;
      if (slab) plan.through_slab = [](uint32_t, int32_t e) { return e % 2 == 1; };
      const PartialRun run = partial_prefill(partial, kShape, prompt, 0, plan);
      EXPECT_LT(normalised_error(run.logits.data(), expected.data(), expected.size()),
                kSumOrderTolerance);
    }
    // Both contexts continue alike.
    const auto a = decode_step(whole.ctx(), kShape, whole.part_bytes(), 7, n);
    std::vector<int32_t> ids;
    std::vector<double> norms;
    std::vector<float> b;
    partial.decode(7, n, ids, norms, b);
    EXPECT_LT(normalised_error(b.data(), a.data(), a.size()), kSumOrderTolerance);
  }
}

// The prefill's routing, forced on the reference, gives the reference's logits of the last
// prompt token.
TEST_F(QwenPrefill, PrefillMatchesTheIndependentReferenceUnderItsOwnRouting) {
  LoadedQwen gpu(image_, kShape, settings(false));
  const std::vector<uint32_t> prompt = prompt_tokens(48, kShape.vocab, 1);
  const PartialRun run = partial_prefill(gpu, kShape, prompt, 0);
  const std::vector<int32_t> tokens(prompt.begin(), prompt.end());
  auto ref = run_reference(dir_->path(), image_, tokens, &run.routes,
                           static_cast<int>(kShape.layers), static_cast<int>(kShape.vocab));
  ASSERT_TRUE(ref) << "the reference did not run";
  const double* expected = ref->logits.data() + (tokens.size() - 1) * kShape.vocab;
  const double err = normalised_error(run.logits.data(), expected, kShape.vocab);
  EXPECT_LT(err, kReferenceTolerance);
  const int ref_top =
      static_cast<int>(std::max_element(expected, expected + kShape.vocab) - expected);
  EXPECT_EQ(argmax(run.logits), ref_top);
  // Where the reference's own top-8 differs, its 8th and 9th experts were near-tied (the decode
  // test's bound).
  int forced = 0;
  for (size_t cell = 0; cell < ref->agree.size(); ++cell) {
    if (ref->agree[cell] != 0) continue;
    ++forced;
    EXPECT_LT(ref->margins[cell], 1e-2) << "token-layer " << cell << " chose other experts";
  }
  std::printf(
      "prefill of 48 against the reference: normalised logit error %.3g; %d of %zu "
      "token-layer routings differ from the reference's own choice\n",
      err, forced, ref->agree.size());
}

}  // namespace
}  // namespace parvelin::qwen35moe::testing
