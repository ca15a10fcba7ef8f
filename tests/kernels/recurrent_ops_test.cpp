// Recurrent-layer kernels: the causal convolution with its carried state, and the gated delta
// rule kernels, against double-precision references.
#include <gtest/gtest.h>

#include <cmath>

#include "catalog_test_support.h"
#include "kernels/conv_state_layout.h"
#include "kernels/recurrent.h"

namespace parvelin::kernels {
namespace {

using namespace testing;

struct ConvRun {
  std::vector<float> out, state;
};

ConvRun run_conv(const std::vector<float>& x, const std::vector<float>& weight,
                 const std::vector<float>& state, int channels, int width, int tokens) {
  // The output is token-major like x, with element (t, c) at t * channels + c; it is sized for
  // every token, while the state buffer is both read and overwritten by the kernel.
  DeviceBuffer<float> dx(x), dw(weight), ds(state), dout(static_cast<size_t>(channels) * tokens);
  EXPECT_EQ(
      kernel_catalog_causal_depthwise_conv1d_silu(catalog_handle(), nullptr, dout.get(), dx.get(),
                                                  dw.get(), ds.get(), channels, width, tokens),
      0)
      << last_error_text();
  // Both buffers are read back, so a caller can pass the returned state into a further call to
  // continue the sequence.
  return {dout.read(), ds.read()};
}

// The convolution in double: the window of each channel starts from the state's history.
std::vector<double> conv_reference(const std::vector<float>& x, const std::vector<float>& weight,
                                   const std::vector<float>& state, int channels, int width,
                                   int tokens) {
  std::vector<double> out(static_cast<size_t>(channels) * tokens);
  for (int c = 0; c < channels; ++c) {
    std::vector<double> window(width);
    // The window is seeded with the state in index order, so for width 4 it starts as s0, s1, s2,
    // s3 before any token arrives.
    for (int k = 0; k < width; ++k) window[k] = state[conv_state_index(c, k, width)];
    for (int t = 0; t < tokens; ++t) {
      // Shifting out the oldest tap before appending gives, on the first token with width 4, the
      // window s1, s2, s3, x0, so the newest input always meets the last weight.
      window.erase(window.begin());
      window.push_back(x[static_cast<size_t>(t) * channels + c]);
      double sum = 0;
      for (int k = 0; k < width; ++k) sum += weight[c * width + k] * window[k];
      // SiLU of the convolution sum: sum times its sigmoid.
      out[static_cast<size_t>(t) * channels + c] = sum * sigmoid(sum);
    }
  }
  return out;
}

TEST(CausalConv, MatchesReferenceFromACarriedHistory) {
  // 300 channels is not a multiple of 256, so a partly filled last block is exercised.
  const int channels = 300, width = 4, tokens = 5;
  const auto x = random_floats(channels * tokens, 41), weight = random_floats(channels * width, 42),
             state = random_floats(channels * width, 43);
  const ConvRun run = run_conv(x, weight, state, channels, width, tokens);
  EXPECT_LT(normalised_error(run.out, conv_reference(x, weight, state, channels, width, tokens)),
            1e-6);
  // The state ends holding each channel's last `width` inputs, oldest first.
  for (int c = 0; c < channels; ++c) {
    // With 5 tokens and width 4 the state should hold tokens 1 to 4; this index form assumes
    // tokens >= width.
    for (int k = 0; k < width; ++k) {
      ASSERT_EQ(run.state[conv_state_index(c, k, width)],
                x[static_cast<size_t>(tokens - width + k) * channels + c]);
    }
  }
}

TEST(CausalConv, ZeroStateSeesOnlyTheNewestTapOnTheFirstToken) {
  const int channels = 8192, width = 4;
  const auto x = random_floats(channels, 44), weight = random_floats(channels * width, 45);
  // With an all-zero state, only tap 3 (weight index c * width + 3) multiplies a nonzero value on
  // the first token, which is what the expected values below compute.
  const ConvRun run = run_conv(x, weight, std::vector<float>(channels * width), channels, width, 1);
  std::vector<double> want(channels);
  for (int c = 0; c < channels; ++c) {
    const double v = double(weight[c * width + 3]) * x[c];
    want[c] = v * sigmoid(v);
  }
  EXPECT_LT(normalised_error(run.out, want), 1e-6);
}

// Exact equality, not a tolerance: running one token at a time with the carried state must produce
// the same bits as one two-token call.
TEST(CausalConv, OneTokenCallsContinueTheSequenceExactly) {
  const int channels = 260, width = 4;
  const auto x = random_floats(channels * 2, 46), weight = random_floats(channels * width, 47);
  const std::vector<float> zero(channels * width);
  const ConvRun both = run_conv(x, weight, zero, channels, width, 2);
  const ConvRun first =
      run_conv({x.begin(), x.begin() + channels}, weight, zero, channels, width, 1);
  const ConvRun second =
      run_conv({x.begin() + channels, x.end()}, weight, first.state, channels, width, 1);
  std::vector<float> stepwise = first.out;
  stepwise.insert(stepwise.end(), second.out.begin(), second.out.end());
  EXPECT_EQ(stepwise, both.out);
  EXPECT_EQ(second.state, both.state);
}

TEST(CausalConv, OneThreadPerChannel) {
  // Blocks of 256 threads, one per channel: 300 channels need ceil(300 / 256) = 2 blocks and 8192
  // need 32.
  for (const auto& [channels, blocks] : {std::pair{300, 2u}, std::pair{8192, 32u}}) {
    RecordOnly record;
    // Null pointers are enough here because launches are only recorded while RecordOnly lives.
    ASSERT_EQ(kernel_catalog_causal_depthwise_conv1d_silu(
                  catalog_handle(), nullptr, nullptr, nullptr, nullptr, nullptr, channels, 4, 1),
              0);
    const auto launches = record.take();
    ASSERT_EQ(launches.size(), 1u);
    EXPECT_EQ(geometry_of(launches[0]),
              (Geometry{"kernel_causal_depthwise_conv1d_silu", blocks, 1, 1, 256, 1, 1}));
  }
}

struct DeltaShape {
  int key_heads, value_heads, key_dim, value_dim, tokens;
};

struct DeltaInputs {
  std::vector<float> q, k, v, decay, beta, state;
};

DeltaInputs delta_inputs(const DeltaShape& s) {
  const size_t keys = size_t(s.tokens) * s.key_heads * s.key_dim;
  const size_t values = size_t(s.tokens) * s.value_heads * s.value_dim;
  const size_t gates = size_t(s.tokens) * s.value_heads;
  return {random_floats(keys, 51, -0.3f, 0.3f),
          random_floats(keys, 52, -0.3f, 0.3f),
          random_floats(values, 53),
          random_floats(gates, 54, 0.5f, 1.0f),
          random_floats(gates, 55, 0.0f, 1.0f),
          random_floats(size_t(s.value_heads) * s.key_dim * s.value_dim, 56)};
}

std::vector<double> delta_reference(const DeltaShape& s, const DeltaInputs& in, float scale) {
  std::vector<double> out(size_t(s.tokens) * s.value_heads * s.value_dim);
  std::vector<double> state(in.state.begin(), in.state.end());
  for (int h = 0; h < s.value_heads; ++h) {
    // Value heads share key heads in groups: with 4 value heads over 2 key heads, heads 0 and 1
    // read key head 0 and heads 2 and 3 read key head 1; value_heads must be a multiple of
    // key_heads.
    const int kh = h / (s.value_heads / s.key_heads);
    // Each value head owns a key_dim x value_dim state matrix, row i and column j at i * value_dim
    // + j, updated in a local double copy.
    double* S = state.data() + size_t(h) * s.key_dim * s.value_dim;
    for (int t = 0; t < s.tokens; ++t) {
      const float* k = in.k.data() + (size_t(t) * s.key_heads + kh) * s.key_dim;
      const float* q = in.q.data() + (size_t(t) * s.key_heads + kh) * s.key_dim;
      const size_t g = size_t(t) * s.value_heads + h;
      for (int j = 0; j < s.value_dim; ++j) {
        double remembered = 0;
        for (int i = 0; i < s.key_dim; ++i) {
          // Each column of the state is decayed once per token before the key reads it back,
          // giving remembered = sum_i S[i][j] k[i].
          S[i * s.value_dim + j] *= in.decay[g];
          remembered += S[i * s.value_dim + j] * k[i];
        }
        const size_t vat = g * s.value_dim + j;
        // The delta rule writes only the error between the target value and what the state already
        // recalls, weighted by beta.
        const double delta = in.beta[g] * (in.v[vat] - remembered);
        double o = 0;
        for (int i = 0; i < s.key_dim; ++i) {
          // Rank-one update S += k * delta, then the output reads the updated column against the
          // query.
          S[i * s.value_dim + j] += k[i] * delta;
          o += S[i * s.value_dim + j] * q[i];
        }
        out[vat] = scale * o;
      }
    }
  }
  return out;
}

TEST(GatedDelta, RuleKernelsMatchReference) {
  // The first shape has small, non-128 dimensions and three tokens; the second has key_dim 128 and
  // the 16/32 head split.
  for (const DeltaShape& shape : {DeltaShape{2, 4, 24, 40, 3}, DeltaShape{16, 32, 128, 128, 1}}) {
    const DeltaInputs in = delta_inputs(shape);
    DeviceBuffer<float> q(in.q), k(in.k), v(in.v), decay(in.decay), beta(in.beta), state(in.state),
        out(in.v.size());
    const float scale = 0.088f;
    ASSERT_TRUE(launch_kernel_gated_delta_rule_wave32_k128(
        nullptr, q.get(), k.get(), v.get(), decay.get(), beta.get(), state.get(), out.get(),
        shape.key_heads, shape.value_heads, shape.key_dim, shape.value_dim, shape.tokens, scale));
    // Only the outputs are compared; the state the kernel leaves in its buffer is not checked.
    EXPECT_LT(normalised_error(out.read(), delta_reference(shape, in, scale)), 1e-5)
        << shape.key_dim;
  }
}

TEST(GatedDelta, ParametersMatchReference) {
  const int tokens = 3, heads = 32;
  const auto alpha = random_floats(tokens * heads, 57), b = random_floats(tokens * heads, 58),
             a_log = random_floats(heads, 59), bias = random_floats(heads, 60);
  DeviceBuffer<float> da(alpha), db(b), dl(a_log), dbias(bias), decay(tokens * heads),
      beta(tokens * heads);
  ASSERT_TRUE(launch_kernel_gated_delta_parameters(
      nullptr, da.get(), db.get(), dl.get(), dbias.get(), decay.get(), beta.get(), tokens, heads));
  std::vector<double> want_decay(tokens * heads), want_beta(tokens * heads);
  for (int i = 0; i < tokens * heads; ++i) {
    // Gate inputs are token-major, so bias and a_log, one per head, are indexed by i % heads.
    const double v = double(alpha[i]) + bias[i % heads];
    // decay = exp(-exp(a_log) * softplus(alpha + bias)), with log1p(exp(v)) as the softplus.
    want_decay[i] = std::exp(-std::exp(double(a_log[i % heads])) * std::log1p(std::exp(v)));
    want_beta[i] = sigmoid(b[i]);
  }
  EXPECT_LT(normalised_error(decay.read(), want_decay), 1e-6);
  EXPECT_LT(normalised_error(beta.read(), want_beta), 1e-6);
}

TEST(GatedDelta, LaunchShapesAndRefusedSharedMemory) {
  RecordOnly record;
  ASSERT_TRUE(launch_kernel_gated_delta_rule_wave32_k128(nullptr, nullptr, nullptr, nullptr,
                                                         nullptr, nullptr, nullptr, nullptr, 16, 32,
                                                         128, 128, 4, 1.0f));
  ASSERT_TRUE(launch_kernel_gated_delta_rule_wave32_k128(nullptr, nullptr, nullptr, nullptr,
                                                         nullptr, nullptr, nullptr, nullptr, 2, 4,
                                                         24, 40, 4, 1.0f));
  ASSERT_TRUE(launch_kernel_gated_delta_parameters(nullptr, nullptr, nullptr, nullptr, nullptr,
                                                   nullptr, nullptr, 3, 100));
  const auto launches = record.take();
  ASSERT_EQ(launches.size(), 3u);
  // A key dimension of 128 is recorded under the wave32_k128 kernel name with 32 x 8 thread
  // blocks.
  EXPECT_EQ(geometry_of(launches[0]),
            (Geometry{"kernel_gated_delta_rule_wave32_k128", 16, 32, 1, 32, 8, 1}));
  // With key_dim 24 the same launcher records the general kernel_gated_delta_rule instead, one
  // block per value head, with the shared-memory size given as the last field.
  EXPECT_EQ(geometry_of(launches[1]),
            (Geometry{"kernel_gated_delta_rule", 4, 1, 1, 64, 1, 1, 2 * (64 + 24) * 4}));
  // 3 tokens x 100 heads = 300 gate pairs, so 2 blocks of 256 threads.
  EXPECT_EQ(geometry_of(launches[2]),
            (Geometry{"kernel_gated_delta_parameters", 2, 1, 1, 256, 1, 1}));

  // A key dimension of 8192 asks for a block of 8192 threads and 128 KiB of shared memory: the
  // device refuses the launch, and the launcher says so instead of reporting success.
  KernelResult refused =
      launch_kernel_gated_delta_rule(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                     nullptr, 1, 1, 8192, 64, 1, 1.0f);
  ASSERT_FALSE(refused);
  const std::string text = display_text(refused.error());
  // rfind with position 0 tests for a prefix: the message must start with the launch failure text
  // and name the refused kernel in brackets.
  EXPECT_EQ(text.rfind("hipLaunchKernel failed: ", 0), 0u) << text;
  EXPECT_NE(text.find("[kernel_gated_delta_rule]"), std::string::npos) << text;
}

}  // namespace
}  // namespace parvelin::kernels
