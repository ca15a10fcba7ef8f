// Gated DeltaNet kernels against a double reference of the gated delta rule: value head h reads
// key head h / 2, S[key][value] per head, S = exp(g) S; S += k (b (v - S^T k))^T;
// o = S^T q / sqrt(128).
#include "backends/qwen35moe/gpu/q35_kernels.h"
#include "q35_fixture.h"

namespace parvelin::qwen35moe::testing {
namespace {

// 32 value heads read 16 key heads of width 128. A packed token row has 8192 floats: q at 0..2047,
// k at 2048..4095 and v at 4096..8191 (32 x 128).
constexpr int kHeads = 32, kKeyHeads = 16, kDim = 128, kPacked = 8192;

// log(1 + e^x), computed with log1p; for example softplus(0) = ln 2 ≈ 0.693.
double softplus(double x) { return std::log1p(std::exp(x)); }

// One token of the rule on all 32 heads; q, k: 16 x 128, v: 32 x 128; returns 32 x 128.
std::vector<double> delta_step(std::vector<double>& state, const float* q, const float* k,
                               const float* v, const float* g, const float* b) {
  std::vector<double> out(kHeads * kDim);
  for (int h = 0; h < kHeads; ++h) {
    // Each head has its own 128 x 128 block, stored row-major with rows indexed by key and columns
    // by value.
    double* s = state.data() + static_cast<size_t>(h) * kDim * kDim;
    // Value heads 2h and 2h+1 share key head h, so h / 2 picks the q and k rows.
    const float* qh = q + (h / 2) * kDim;
    const float* kh = k + (h / 2) * kDim;
    // g is negative in these tests, so the decay lies in (0, 1); for example g = -2 gives about
    // 0.135.
    const double decay = std::exp(double{g[h]});
    for (int i = 0; i < kDim * kDim; ++i) s[i] *= decay;
    for (int c = 0; c < kDim; ++c) {
      // kv is column c of S^T k, taken after the decay and before the update. Updating column c
      // changes only column c, so handling one column at a time gives the same result as the
      // matrix form.
      double kv = 0;
      for (int r = 0; r < kDim; ++r) kv += s[r * kDim + c] * kh[r];
      const double delta = b[h] * (v[h * kDim + c] - kv);
      double o = 0;
      for (int r = 0; r < kDim; ++r) {
        s[r * kDim + c] += kh[r] * delta;
        // The output reads the state after this token's write.
        o += s[r * kDim + c] * qh[r];
      }
      out[h * kDim + c] = o / std::sqrt(128.0);
    }
  }
  return out;
}

// Takes its argument by value and scales each 128-float head to unit length, using a double sum.
std::vector<float> unit_heads(std::vector<float> x) {
  for (size_t at = 0; at < x.size(); at += kDim) {
    double sum = 0;
    for (int i = 0; i < kDim; ++i) sum += double{x[at + i]} * x[at + i];
    for (int i = 0; i < kDim; ++i) x[at + i] = static_cast<float>(x[at + i] / std::sqrt(sum));
  }
  return x;
}

// The decode kernel reads only the first 32 alpha and beta values, so its results must equal the
// first token of the prefill kernel's output. ssm_a is negative, so g = a * softplus(alpha +
// dt_bias) is at most 0. Alpha spans -25 to 25, which covers softplus near zero and near the
// identity.
TEST_F(Q35KernelTest, DecodeParametersAreDecayAndWriteStrengthPerHead) {
  const int n = 3;
  const auto alpha = random_values(kHeads * n, 1, -25, 25);
  const auto beta = random_values(kHeads * n, 2, -5, 5);
  const auto ssm_a = random_values(kHeads, 3, -3, -0.1f);
  const auto dt_bias = random_values(kHeads, 4);
  DeviceBuffer<float> d_alpha(alpha), d_beta(beta), d_a(ssm_a), d_dt(dt_bias);
  DeviceBuffer<float> d_g1(kHeads), d_b1(kHeads), d_g(kHeads * n), d_b(kHeads * n);
  ASSERT_EQ(
      launch_q35_kernel_deltanet_params_decode(1, 32, nullptr, d_g1.get(), d_b1.get(),
                                               d_alpha.get(), d_beta.get(), d_a.get(), d_dt.get()),
      hipSuccess);
  // The grid is (96 + 255) / 256 = 1 block of 256 threads, covering the 32 x 3 entries.
  ASSERT_EQ(launch_q35_kernel_deltanet_params_prefill((32 * n + 255) / 256, 256, nullptr, d_g.get(),
                                                      d_b.get(), d_alpha.get(), d_beta.get(),
                                                      d_a.get(), d_dt.get(), n),
            hipSuccess);
  std::vector<double> g(kHeads * n), b(kHeads * n);
  for (int i = 0; i < kHeads * n; ++i) {
    g[i] = ssm_a[i % kHeads] * softplus(double{alpha[i]} + dt_bias[i % kHeads]);
    b[i] = sigmoid(beta[i]);
  }
  expect_near_all(d_g.read(), g, 1e-5);
  expect_near_all(d_b.read(), b, 1e-6);
  expect_near_all(d_g1.read(), {g.begin(), g.begin() + kHeads}, 1e-5);
  expect_near_all(d_b1.read(), {b.begin(), b.begin() + kHeads}, 1e-6);
}

TEST_F(Q35KernelTest, L2NormScalesEveryQueryAndKeyHeadToUnitLength) {
  const int n = 2;
  const auto q = random_values(kKeyHeads * kDim, 5, -3, 3);
  const auto k = random_values(kKeyHeads * kDim, 6, -3, 3);
  // The packed kernel must normalise only the q and k halves (the first 4096 floats) of each
  // 8192-float row and leave v as it was.
  const auto packed = random_values(kPacked * n, 7, -3, 3);
  DeviceBuffer<float> d_q(q), d_k(k), d_packed(packed);
  ASSERT_EQ(launch_q35_kernel_deltanet_l2_norm(16, 128, nullptr, d_q.get(), d_k.get()), hipSuccess);
  ASSERT_EQ(launch_q35_kernel_deltanet_l2_norm_packed(16 * n, 128, nullptr, d_packed.get(), n),
            hipSuccess);
  expect_near_all(d_q.read(), to_double(unit_heads(q)), 1e-6);
  expect_near_all(d_k.read(), to_double(unit_heads(k)), 1e-6);
  std::vector<double> expected = to_double(packed);
  for (int t = 0; t < n; ++t) {
    const std::vector<float> qk(packed.begin() + t * kPacked, packed.begin() + t * kPacked + 4096);
    const auto unit = unit_heads(qk);
    for (int i = 0; i < 4096; ++i) expected[t * kPacked + i] = unit[i];  // v stays as it was
  }
  expect_near_all(d_packed.read(), expected, 1e-6);
}

// q and k are unit heads, as the L2 kernel leaves them. The reference updates a double copy of the
// same state in place, and the kernel's state and output are checked against it.
TEST_F(Q35KernelTest, SingleStepUpdatesEveryHeadsStateAndOutput) {
  const auto state = random_values(kHeads * kDim * kDim, 8, -0.5f, 0.5f);
  const auto q = unit_heads(random_values(kKeyHeads * kDim, 9));
  const auto k = unit_heads(random_values(kKeyHeads * kDim, 10));
  const auto v = random_values(kHeads * kDim, 11);
  const auto g = random_values(kHeads, 12, -2, 0);
  const auto b = random_values(kHeads, 13, 0, 1);
  DeviceBuffer<float> d_state(state), d_q(q), d_k(k), d_v(v), d_g(g), d_b(b), d_out(4096);
  ASSERT_EQ(
      launch_q35_kernel_deltanet_wave8(dim3(32, 1, 32), 32, nullptr, d_state.get(), d_q.get(),
                                       d_k.get(), d_v.get(), d_g.get(), d_b.get(), d_out.get()),
      hipSuccess);
  std::vector<double> expected_state = to_double(state);
  const auto out = delta_step(expected_state, q.data(), k.data(), v.data(), g.data(), b.data());
  expect_near_all(d_out.read(), out, 1e-5);
  expect_near_all(d_state.read(), expected_state, 1e-5);
}

TEST_F(Q35KernelTest, ScanAppliesTheTokensInOrderAndLeavesTheLastState) {
  const int n = 3;
  const auto state = random_values(kHeads * kDim * kDim, 14, -0.5f, 0.5f);
  std::vector<float> packed = random_values(kPacked * n, 15);
  // Normalises q and k in each packed row before the scan.
  for (int t = 0; t < n; ++t) {
    const std::vector<float> qk(packed.begin() + t * kPacked, packed.begin() + t * kPacked + 4096);
    const auto unit = unit_heads(qk);
    std::copy(unit.begin(), unit.end(), packed.begin() + t * kPacked);
  }
  const auto g = random_values(kHeads * n, 16, -2, 0);
  const auto b = random_values(kHeads * n, 17, 0, 1);
  DeviceBuffer<float> d_state(state), d_packed(packed), d_g(g), d_b(b), d_out(4096 * n);
  ASSERT_EQ(
      launch_q35_kernel_deltanet_scan_packed(dim3(32, 32), dim3(32, 4), nullptr, d_state.get(),
                                             d_packed.get(), d_g.get(), d_b.get(), d_out.get(), n),
      hipSuccess);
  std::vector<double> expected_state = to_double(state);
  std::vector<double> expected_out;
  // The reference chains delta_step on one state, so the expected final state is the state after
  // token 2. Token t's g and b start at 32 * t.
  for (int t = 0; t < n; ++t) {
    const float* row = packed.data() + t * kPacked;
    const auto o = delta_step(expected_state, row, row + 2048, row + 4096, g.data() + 32 * t,
                              b.data() + 32 * t);
    expected_out.insert(expected_out.end(), o.begin(), o.end());
  }
  expect_near_all(d_out.read(), expected_out, 1e-5);
  expect_near_all(d_state.read(), expected_state, 1e-5);
}

// The kernel works in place on x. One 128-wide weight is shared by every head, and eps 1e-6 goes
// inside the root of the mean square; 32 blocks per token cover 4096 / 128 heads.
TEST_F(Q35KernelTest, PackedNormGateIsRmsNormTimesWeightTimesSiluOfZ) {
  const int n = 2;
  const auto x = random_values(4096 * n, 18, -2, 2);
  const auto z = random_values(4096 * n, 19, -3, 3);
  const auto weight = random_values(kDim, 20, 0.5f, 1.5f);
  DeviceBuffer<float> d_x(x), d_z(z), d_w(weight);
  ASSERT_EQ(launch_q35_kernel_deltanet_norm_gate_packed(32 * n, 128, nullptr, d_x.get(), d_w.get(),
                                                        d_z.get(), n),
            hipSuccess);
  std::vector<double> expected(x.size());
  for (size_t at = 0; at < x.size(); at += kDim) {
    double squares = 0;
    for (int i = 0; i < kDim; ++i) squares += double{x[at + i]} * x[at + i];
    const double inverse = 1.0 / std::sqrt(squares / kDim + 1e-6);
    for (int i = 0; i < kDim; ++i) {
      expected[at + i] = x[at + i] * inverse * weight[i] * silu(z[at + i]);
    }
  }
  expect_near_all(d_x.read(), expected, 1e-5);
}

TEST_F(Q35KernelTest, PrefillConvolutionContinuesFromTheStateAsDecodeStepsWould) {
  const int n = 5, width = 4;
  const auto in = random_values(kPacked * n, 21);
  const auto weight = random_values(kPacked * width, 22);
  const auto state = random_values(kPacked * width, 23);
  DeviceBuffer<float> d_in(in), d_w(weight), d_state(state), d_out(kPacked * n);
  ASSERT_EQ(launch_q35_kernel_causal_conv_prefill(32, 256, nullptr, d_out.get(), d_in.get(),
                                                  d_w.get(), d_state.get(), n),
            hipSuccess);
  std::vector<double> expected(kPacked * n), expected_state(kPacked * width);
  for (int c = 0; c < kPacked; ++c) {
    // The history per channel is the 4 stored values followed by the n inputs. Output t uses
    // history[t+1..t+4], which is the last three stored values and the inputs up to t; for example
    // t = 0 uses state[1..3] and in[0].
    std::vector<double> history(state.begin() + c * width, state.begin() + c * width + width);
    for (int t = 0; t < n; ++t) history.push_back(in[t * kPacked + c]);
    for (int t = 0; t < n; ++t) {
      double sum = 0;
      for (int j = 0; j < width; ++j) sum += weight[c * width + j] * history[t + 1 + j];
      expected[t * kPacked + c] = silu(sum);
    }
    // The new state is the last 4 history values; for n = 5 these are inputs 1..4. Tolerance 0
    // because they are copied, not computed.
    for (int j = 0; j < width; ++j) expected_state[c * width + j] = history[n + j];
  }
  expect_near_all(d_out.read(), expected, 1e-5);
  expect_near_all(d_state.read(), expected_state, 0);
}

}  // namespace
}  // namespace parvelin::qwen35moe::testing
