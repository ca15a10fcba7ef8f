// Dense matrix-vector operations: every weight type and form against a double-precision
// reference, the dp4a forms against the per-group integer formula, checks and launch geometry.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "gpu/emu/control.h"
#include "kernels/kernel_catalog.h"
#include "kernels/matvec.h"
#include "kernels/quant_test_support.h"

namespace parvelin::kernels {
namespace {

using quant_testing::catalog_handle;
using quant_testing::DeviceBuffer;
using quant_testing::normalised_error;
using quant_testing::random_floats;
using quant_testing::random_matrix;
using quant_testing::reference_matvec;
using quant_testing::WeightType;

using PlainOp = std::function<CatalogStatus(const void*, const float*, float*, int32_t, int32_t)>;

// Adapts each typed catalog operation to one untyped signature, so operations on float, half and
// block-quantised weights fit in one table. The catalog handle and a null stream are bound in
// here.
template <class W>
PlainOp plain(CatalogStatus (*op)(KernelCatalogHandle, hipStream_t, const W*, const float*, float*,
                                  int32_t, int32_t)) {
  // Copies the function pointer into the lambda and casts the untyped weights back to the element
  // type W the operation expects.
  return [op](const void* w, const float* x, float* out, int32_t rows, int32_t cols) {
    return op(catalog_handle(), nullptr, static_cast<const W*>(w), x, out, rows, cols);
  };
}

// The name labels failures; type picks both how random_matrix encodes the weights and how
// reference_matvec decodes them.
struct PlainCase {
  const char* name;
  WeightType type;
  PlainOp op;
};

// A function-local static, built on first use and reused by every later call.
const std::vector<PlainCase>& plain_cases() {
  static const std::vector<PlainCase> cases = {
      {"f32_matvec", WeightType::F32, plain(kernel_catalog_f32_matvec)},
      {"f32_matvec_coop", WeightType::F32, plain(kernel_catalog_f32_matvec_coop)},
      {"f16_matvec", WeightType::F16, plain(kernel_catalog_f16_matvec)},
      {"f16_matvec_coop", WeightType::F16, plain(kernel_catalog_f16_matvec_coop)},
      {"bf16_matvec", WeightType::BF16, plain(kernel_catalog_bf16_matvec)},
      {"bf16_matvec_coop", WeightType::BF16, plain(kernel_catalog_bf16_matvec_coop)},
      {"q4k_matvec_single", WeightType::Q4K, plain(kernel_catalog_q4k_matvec_single)},
      {"q4k_matvec_coop", WeightType::Q4K, plain(kernel_catalog_q4k_matvec_coop)},
      {"q5k_matvec_single", WeightType::Q5K, plain(kernel_catalog_q5k_matvec_single)},
      {"q5k_matvec_coop", WeightType::Q5K, plain(kernel_catalog_q5k_matvec_coop)},
      {"q6k_matvec_single", WeightType::Q6K, plain(kernel_catalog_q6k_matvec_single)},
      {"q6k_matvec_coop", WeightType::Q6K, plain(kernel_catalog_q6k_matvec_coop)},
      {"q8_0_matvec_coop", WeightType::Q8_0, plain(kernel_catalog_q8_0_matvec_coop)},
  };
  return cases;
}

// The seed is incremented before each use, so every matrix and input vector gets its own values.
// Both column counts are multiples of 256, which the K-quant forms demand: the geometry test shows
// 4000 and 128 rejected.
TEST(PlainProducts, EveryTypeAndFormMatchesTheReference) {
  uint32_t seed = 100;
  for (const auto& c : plain_cases()) {
    for (int rows : {1, 9, 257}) {
      for (int cols : {256, 512}) {
        SCOPED_TRACE(std::string(c.name) + " rows " + std::to_string(rows) + " cols " +
                     std::to_string(cols));
        const auto w = random_matrix(c.type, rows, cols, ++seed);
        const auto x = random_floats(cols, ++seed);
        DeviceBuffer<uint8_t> weights(w);
        DeviceBuffer<float> input(x);
        // The check on got[rows] below expects the spare slot to read 0, so a write past the last
        // row shows up as a nonzero value there.
        DeviceBuffer<float> out(rows + 1);  // one spare row must stay untouched
        ASSERT_EQ(c.op(weights.get(), input.get(), out.get(), rows, cols), 0);
        auto got = out.read();
        EXPECT_EQ(got[rows], 0.0f);
        // Drops the spare slot so the comparison covers exactly rows values.
        got.pop_back();
        EXPECT_LE(normalised_error(got, reference_matvec(c.type, w, x, rows, cols)), 1e-4);
      }
    }
  }
}

// One launch gives two products that share the input vector. Each output is checked against its
// own matrix, which would catch a swapped or mixed-up output. 320 columns is fine because F16 has
// no block-multiple rule.
TEST(PairProduct, BothOutputsMatchTheirMatrices) {
  const int rows = 9, cols = 320;
  const auto a = random_matrix(WeightType::F16, rows, cols, 1);
  const auto b = random_matrix(WeightType::F16, rows, cols, 2);
  const auto x = random_floats(cols, 3);
  DeviceBuffer<uint8_t> wa(a), wb(b);
  DeviceBuffer<float> input(x), out_a(rows), out_b(rows);
  // The weights are stored as bytes and reinterpreted as the uint16_t half-precision bits the pair
  // operation takes.
  ASSERT_EQ(kernel_catalog_f16_matvec_pair_coop(catalog_handle(), nullptr,
                                                reinterpret_cast<const uint16_t*>(wa.get()),
                                                reinterpret_cast<const uint16_t*>(wb.get()),
                                                input.get(), out_a.get(), out_b.get(), rows, cols),
            0);
  EXPECT_LE(normalised_error(out_a.read(), reference_matvec(WeightType::F16, a, x, rows, cols)),
            1e-4);
  EXPECT_LE(normalised_error(out_b.read(), reference_matvec(WeightType::F16, b, x, rows, cols)),
            1e-4);
}

// A random Q8 activation: int8 quants and one positive scale per 32 elements.
struct Q8Activation {
  // Each run of 32 quants shares one scale, and the scale count is elements / 32. Every caller
  // passes a multiple of 32.
  Q8Activation(int elements, uint32_t seed) : quants(elements), scales(elements / 32) {
    std::mt19937 rng(seed);
    // The quant range is symmetric, -127 to 127, so -128 never occurs.
    std::uniform_int_distribution<int> q(-127, 127);
    std::uniform_real_distribution<float> s(0.001f, 0.05f);
    for (auto& v : quants) v = static_cast<int8_t>(q(rng));
    for (auto& v : scales) v = s(rng);
  }
  // Dequantises count elements starting at offset: each element is its quant times its group's
  // scale. For example, offset 256 with i = 5 uses scales[(256 + 5) / 32] = scales[8].
  std::vector<float> values(int offset, int count) const {
    std::vector<float> v(count);
    for (int i = 0; i < count; ++i) v[i] = quants[offset + i] * scales[(offset + i) / 32];
    return v;
  }
  std::vector<int8_t> quants;
  std::vector<float> scales;
};

// The dp4a result: per 32-element group, the integer sum of quant products times both scales.
std::vector<double> group_formula(const std::vector<uint8_t>& w, const Q8Activation& x, int rows,
                                  int cols) {
  // Computes the reference in the dp4a order: exact integer dot products per group, then one
  // scaling per group. This is why the tolerance below can be 1e-6 instead of 1e-4.
  std::vector<double> out(rows, 0.0);
  for (int r = 0; r < rows; ++r) {
    for (int g = 0; g < cols / 32; ++g) {
      // Each row holds cols / 32 consecutive blocks. For cols 544 (17 groups), row 2, group 3 is
      // block 2 * 17 + 3 = 37. Because cols is a multiple of 32, r * cols / 32 equals r * (cols /
      // 32).
      const uint8_t* block = &w[(static_cast<size_t>(r) * cols / 32 + g) * kQ8_0BlockBytes];
      // An int64 accumulator holds 32 products of at most 127 * 127 each, so the sum is exact.
      int64_t sum = 0;
      for (int i = 0; i < 32; ++i) {
        sum +=
            static_cast<int8_t>(block[q8_0::kQs + i]) * static_cast<int64_t>(x.quants[g * 32 + i]);
      }
      // Multiplies by the block's half-precision scale and the activation group's scale, in
      // double.
      out[r] +=
          static_cast<double>(load_half(block + q8_0::kD)) * x.scales[g] * static_cast<double>(sum);
    }
  }
  return out;
}

// The first two forms go through the catalog and succeed on status 0. The mw_2 form has no catalog
// entry here, so its launcher's optional-like result counts as success when has_value() is true.
TEST(Dp4aProducts, AllMultiWaveFormsEqualThePerGroupIntegerFormula) {
  using Launch = std::function<bool(const uint8_t*, const int8_t*, const float*, float*, int, int)>;
  const std::pair<const char*, Launch> forms[] = {
      {"dp4a",
       [](auto w, auto q, auto s, auto o, int r, int c) {
         return kernel_catalog_q8_0_matvec_dp4a(catalog_handle(), nullptr, w, q, s, o, r, c) == 0;
       }},
      {"dp4a_mw_4",
       [](auto w, auto q, auto s, auto o, int r, int c) {
         return kernel_catalog_q8_0_matvec_dp4a_mw_4(catalog_handle(), nullptr, w, q, s, o, r, c) ==
                0;
       }},
      {"dp4a_mw_2",
       [](auto w, auto q, auto s, auto o, int r, int c) {
         return launch_kernel_q8_0_matvec_dp4a_mw_2(nullptr, w, q, s, o, r, c).has_value();
       }},
  };
  for (const auto& [name, launch] : forms) {
    for (int rows : {1, 9, 257}) {
      // 32 columns gives a single group; 544 gives 17 groups.
      for (int cols : {32, 544}) {
        SCOPED_TRACE(std::string(name) + " " + std::to_string(rows) + "x" + std::to_string(cols));
        // The seed depends only on the shape, so all three forms see identical weights for a given
        // shape. The activation seed is fixed at 5.
        const auto w =
            random_matrix(WeightType::Q8_0, rows, cols, static_cast<uint32_t>(rows + cols));
        const Q8Activation x(cols, 5);
        DeviceBuffer<uint8_t> weights(w);
        DeviceBuffer<int8_t> quants(x.quants);
        DeviceBuffer<float> scales(x.scales);
        DeviceBuffer<float> out(rows);
        ASSERT_TRUE(launch(weights.get(), quants.get(), scales.get(), out.get(), rows, cols));
        EXPECT_LE(normalised_error(out.read(), group_formula(w, x, rows, cols)), 1e-6);
      }
    }
  }
}

// Token t reads input x[t * cols ...] and writes output got[t * rows ...]; for t = 2 and cols 100,
// its input is x[200, 300).
TEST(BatchedProducts, EveryTokenMatchesItsOwnProduct) {
  const int rows = 9, tokens = 9;
  for (int cols : {256, 100}) {
    for (WeightType type : {WeightType::F32, WeightType::F16}) {
      // Only column counts that are not a multiple of four are skipped for F32. The geometry test
      // shows 2050 rejected by the batched F32 form. Both 256 and 100 pass this guard.
      if (type == WeightType::F32 && cols % 4 != 0) continue;
      SCOPED_TRACE(std::to_string(cols) + (type == WeightType::F32 ? " f32" : " f16"));
      const auto w = random_matrix(type, rows, cols, 7);
      const auto x = random_floats(static_cast<size_t>(tokens) * cols, 8);
      DeviceBuffer<uint8_t> weights(w);
      DeviceBuffer<float> input(x), out(static_cast<size_t>(tokens) * rows);
      const CatalogStatus status =
          type == WeightType::F32
              ? kernel_catalog_f32_matvec_batch(catalog_handle(), nullptr,
                                                reinterpret_cast<const float*>(weights.get()),
                                                input.get(), out.get(), rows, cols, tokens)
              : kernel_catalog_f16_matvec_batch(catalog_handle(), nullptr,
                                                reinterpret_cast<const uint16_t*>(weights.get()),
                                                input.get(), out.get(), rows, cols, tokens);
      ASSERT_EQ(status, 0);
      const auto got = out.read();
      for (int t = 0; t < tokens; ++t) {
        const std::vector<float> xt(x.begin() + t * cols, x.begin() + (t + 1) * cols);
        const std::vector<float> ot(got.begin() + t * rows, got.begin() + (t + 1) * rows);
        EXPECT_LE(normalised_error(ot, reference_matvec(type, w, xt, rows, cols)), 1e-4) << t;
      }
    }
  }
  // The Q8 batch form takes pre-quantised activations: tokens * cols quants with one scale per 32.
  const int cols = 256;
  const auto w = random_matrix(WeightType::Q8_0, rows, cols, 9);
  const Q8Activation x(tokens * cols, 10);
  DeviceBuffer<uint8_t> weights(w);
  DeviceBuffer<int8_t> quants(x.quants);
  DeviceBuffer<float> scales(x.scales), out(static_cast<size_t>(tokens) * rows);
  ASSERT_EQ(kernel_catalog_q8_matvec_batch(catalog_handle(), nullptr, weights.get(), quants.get(),
                                           scales.get(), out.get(), rows, cols, tokens),
            0);
  const auto got = out.read();
  for (int t = 0; t < tokens; ++t) {
    const std::vector<float> ot(got.begin() + t * rows, got.begin() + (t + 1) * rows);
    // Token t's reference input is its dequantised slice, values(t * cols, cols). The comparison
    // therefore measures only the product, not any quantisation error.
    EXPECT_LE(normalised_error(
                  ot, reference_matvec(WeightType::Q8_0, w, x.values(t * cols, cols), rows, cols)),
              1e-4)
        << t;
  }
}

// Group g's weights start at g * group_bytes. Here that is 9 * 96 / 32 = 27 blocks per group. Its
// input starts at g * cols and its output at g * rows.
TEST(GroupedProduct, IsBitIdenticalToOneCooperativeCallPerGroup) {
  const int groups = 3, rows = 9, cols = 96;
  const auto w = random_matrix(WeightType::Q8_0, groups * rows, cols, 11);
  const auto x = random_floats(static_cast<size_t>(groups) * cols, 12);
  DeviceBuffer<uint8_t> weights(w);
  DeviceBuffer<float> input(x), grouped(groups * rows), single(groups * rows);
  ASSERT_EQ(kernel_catalog_q8_0_grouped_matvec_coop(catalog_handle(), nullptr, weights.get(),
                                                    input.get(), grouped.get(), groups, rows, cols),
            0);
  const size_t group_bytes = static_cast<size_t>(rows) * cols / 32 * kQ8_0BlockBytes;
  for (int g = 0; g < groups; ++g) {
    ASSERT_EQ(kernel_catalog_q8_0_matvec_coop(
                  catalog_handle(), nullptr, weights.get() + g * group_bytes,
                  input.get() + g * cols, single.get() + g * rows, rows, cols),
              0);
  }
  // Vector equality demands bitwise-equal floats, not merely values within a tolerance.
  EXPECT_EQ(grouped.read(), single.read());
}

// Quantises one 512-element row into cols / 256 = 2 Q8K blocks. The reference is then fed the
// dequantised values, so only the product's own error is measured.
TEST(RegisteredOnlyKernels, ComputeTheirDocumentedProducts) {
  const int rows = 9, cols = 512;
  const auto x = random_floats(cols, 13);
  DeviceBuffer<float> input(x);
  DeviceBuffer<uint8_t> x_q8k(cols / 256 * kQ8KBlockBytes);
  ASSERT_EQ(kernel_catalog_q8k_quantize_rows(catalog_handle(), nullptr, x_q8k.get(), input.get(),
                                             cols, 1),
            0);
  const auto xq = x_q8k.read();
  std::vector<float> x_dequant(cols);
  // Element c is element c % 256 of block c / 256.
  for (int c = 0; c < cols; ++c) x_dequant[c] = q8k_value(&xq[c / 256 * kQ8KBlockBytes], c % 256);
  for (WeightType type : {WeightType::Q4K, WeightType::Q6K}) {
    const auto w = random_matrix(type, rows, cols, 14);
    DeviceBuffer<uint8_t> weights(w);
    DeviceBuffer<float> out(rows);
    // The two launchers share one signature, so the ternary picks one function pointer.
    const auto launch = type == WeightType::Q4K ? launch_kernel_q4k_q8k_matvec_dp4a
                                                : launch_kernel_q6k_q8k_matvec_dp4a;
    ASSERT_TRUE(launch(nullptr, weights.get(), x_q8k.get(), out.get(), rows, cols));
    EXPECT_LE(normalised_error(out.read(), reference_matvec(type, w, x_dequant, rows, cols)), 1e-4);
  }

  // The pair form is checked against group_formula. ya and yb are reused below as the products
  // that the fused kernels build on.
  const auto wa = random_matrix(WeightType::Q8_0, rows, cols, 15);
  const auto wb = random_matrix(WeightType::Q8_0, rows, cols, 16);
  const Q8Activation act(cols, 17);
  DeviceBuffer<uint8_t> a(wa), b(wb);
  DeviceBuffer<int8_t> quants(act.quants);
  DeviceBuffer<float> scales(act.scales), out_a(rows), out_b(rows);
  ASSERT_TRUE(launch_kernel_q8_0_matvec_pair_dp4a_mw_2(
      nullptr, a.get(), b.get(), quants.get(), scales.get(), out_a.get(), out_b.get(), rows, cols));
  const auto ya = group_formula(wa, act, rows, cols);
  const auto yb = group_formula(wb, act, rows, cols);
  EXPECT_LE(normalised_error(out_a.read(), ya), 1e-6);
  EXPECT_LE(normalised_error(out_b.read(), yb), 1e-6);

  // Each row has three stored state values and four taps. Small repeating patterns keep every
  // value known and nonzero.
  std::vector<float> state_host(rows * 3), taps_host(rows * 4), a_log(rows), dt_bias(rows);
  for (int i = 0; i < rows * 3; ++i) state_host[i] = 0.1f * static_cast<float>(i % 5) - 0.2f;
  for (int i = 0; i < rows * 4; ++i) taps_host[i] = 0.05f * static_cast<float>(i % 7) - 0.1f;
  for (int r = 0; r < rows; ++r) {
    a_log[r] = 0.1f * static_cast<float>(r) - 0.4f;
    dt_bias[r] = 0.3f - 0.05f * static_cast<float>(r);
  }
  DeviceBuffer<float> state(state_host), taps(taps_host), conv_out(rows);
  // Weights a with the same activation give ya. The kernel then mixes the state and ya through the
  // taps and updates the state in place.
  ASSERT_TRUE(launch_kernel_q8_0_matvec_dp4a_mw_2_conv4_silu(nullptr, a.get(), quants.get(),
                                                             scales.get(), state.get(), taps.get(),
                                                             conv_out.get(), rows, cols));
  DeviceBuffer<float> alog(a_log), bias(dt_bias), beta(rows), g(rows);
  // Takes two products, ya from a and yb from b, and turns them into per-row beta and g.
  ASSERT_TRUE(launch_kernel_q8_0_dual_matvec_gated_delta(nullptr, a.get(), b.get(), quants.get(),
                                                         scales.get(), alog.get(), bias.get(),
                                                         beta.get(), g.get(), rows, cols));
  const auto got_conv = conv_out.read();
  const auto got_state = state.read();
  const auto got_beta = beta.read();
  const auto got_g = g.read();
  for (int r = 0; r < rows; ++r) {
    const float* s = &state_host[r * 3];
    const float* t = &taps_host[r * 4];
    // The fourth tap applies to the new product ya, the first three to the stored state.
    const double mixed = t[0] * s[0] + t[1] * s[1] + t[2] * s[2] + t[3] * ya[r];
    // The expected value is SiLU, mixed times sigmoid(mixed).
    EXPECT_NEAR(got_conv[r], mixed / (1 + std::exp(-mixed)), 1e-5) << r;
    // The state shifts left by one and ya enters last: (s0, s1, s2) becomes (s1, s2, ya).
    EXPECT_FLOAT_EQ(got_state[r * 3], s[1]);
    EXPECT_FLOAT_EQ(got_state[r * 3 + 1], s[2]);
    EXPECT_NEAR(got_state[r * 3 + 2], ya[r], 1e-5 * (1 + std::abs(ya[r])));
    // beta is the sigmoid of ya.
    EXPECT_NEAR(got_beta[r], 1 / (1 + std::exp(-ya[r])), 1e-5) << r;
    // log1p(exp(v)) is softplus, applied to yb plus the bias. g is -exp(a_log) times that value,
    // with a tolerance that scales with its size.
    const double sp = std::log1p(std::exp(yb[r] + dt_bias[r]));
    EXPECT_NEAR(got_g[r], -std::exp(a_log[r]) * sp, 1e-5 * (1 + sp)) << r;
  }
}

// When message is non-null, the call must fail with that text. Otherwise the call must record
// exactly one launch of kernel with the given grid, block and dynamic shared bytes.
struct MatvecCase {
  const char* name;
  std::function<CatalogStatus()> call;
  const char* message;  // nullptr: passes and launches `kernel`
  const char* kernel = nullptr;
  dim3 grid{};
  dim3 block{};
  size_t shared = 0;
};

// Null device pointers are passed throughout; only the status, the error text and the launch
// records are checked. The expected grids fit simple formulas. For example, 16 rows at 8 rows per
// 32x8 block give grid 2, and 257 rows at 256 per block give grid 2. Shared bytes equal cols * 4:
// 1000 columns give 4000, and 64 columns give 256. Other cases: 513 rows at 2 per block give grid
// 257; 8 groups of 1024 rows at 8 per block give grid 1024.
TEST(MatvecChecksAndGeometry, MessagesAndGridsFollowTheOperations) {
  const quant_testing::ScopedRecordOnly recording;
  auto h = catalog_handle();
  const char* block_multiple = "matvec input dimension must be a positive block multiple";
  const MatvecCase cases[] = {
      {"f16 rows and cols zero",
       [&] { return kernel_catalog_f16_matvec(h, nullptr, nullptr, nullptr, nullptr, 0, 0); },
       "kernel dimension must be positive"},
      {"f16 cols negative",
       [&] { return kernel_catalog_f16_matvec(h, nullptr, nullptr, nullptr, nullptr, 4, -1); },
       "token count must be positive"},
      {"q4k coop 4096",
       [&] {
         return kernel_catalog_q4k_matvec_coop(h, nullptr, nullptr, nullptr, nullptr, 16, 4096);
       },
       nullptr, "kernel_q4k_matvec_coop", dim3(2), dim3(32, 8), 0},
      {"q4k coop 4000",
       [&] {
         return kernel_catalog_q4k_matvec_coop(h, nullptr, nullptr, nullptr, nullptr, 16, 4000);
       },
       block_multiple},
      {"q5k single 300",
       [&] {
         return kernel_catalog_q5k_matvec_single(h, nullptr, nullptr, nullptr, nullptr, 16, 300);
       },
       block_multiple},
      {"q6k coop 128",
       [&] {
         return kernel_catalog_q6k_matvec_coop(h, nullptr, nullptr, nullptr, nullptr, 16, 128);
       },
       block_multiple},
      {"q8_0 coop 2080",
       [&] {
         return kernel_catalog_q8_0_matvec_coop(h, nullptr, nullptr, nullptr, nullptr, 16, 2080);
       },
       nullptr, "kernel_q8_0_matvec_coop", dim3(2), dim3(32, 8), 0},
      {"q8_0 coop 2081",
       [&] {
         return kernel_catalog_q8_0_matvec_coop(h, nullptr, nullptr, nullptr, nullptr, 16, 2081);
       },
       block_multiple},
      {"f32 coop rows 9",
       [&] {
         return kernel_catalog_f32_matvec_coop(h, nullptr, nullptr, nullptr, nullptr, 9, 1000);
       },
       nullptr, "kernel_f32_matvec_coop", dim3(2), dim3(32, 8), 4000},
      {"f32 single rows 257",
       [&] { return kernel_catalog_f32_matvec(h, nullptr, nullptr, nullptr, nullptr, 257, 1000); },
       nullptr, "kernel_f32_matvec", dim3(2), dim3(256), 0},
      {"pair coop",
       [&] {
         return kernel_catalog_f16_matvec_pair_coop(h, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                    nullptr, 17, 64);
       },
       nullptr, "kernel_f16_matvec_pair_coop", dim3(3), dim3(32, 8), 256},
      {"pair coop cols",
       [&] {
         return kernel_catalog_f16_matvec_pair_coop(h, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                    nullptr, 17, 0);
       },
       "token count must be positive"},
      {"f32 batch 2050",
       [&] {
         return kernel_catalog_f32_matvec_batch(h, nullptr, nullptr, nullptr, nullptr, 8, 2050, 2);
       },
       "batched F32 input dimension must be a positive multiple of four"},
      {"f32 batch tokens",
       [&] {
         return kernel_catalog_f32_matvec_batch(h, nullptr, nullptr, nullptr, nullptr, 8, 2050, 0);
       },
       "token count must be positive"},
      {"f16 batch 2050",
       [&] {
         return kernel_catalog_f16_matvec_batch(h, nullptr, nullptr, nullptr, nullptr, 8, 2050, 2);
       },
       nullptr, "kernel_f16_matvec_batch", dim3(1, 1), dim3(32, 8), 0},
      {"f16 batch cols",
       [&] {
         return kernel_catalog_f16_matvec_batch(h, nullptr, nullptr, nullptr, nullptr, 8, 0, 2);
       },
       "batched F16 input dimension must be positive"},
      {"q8 batch 9 tokens",
       [&] {
         return kernel_catalog_q8_matvec_batch(h, nullptr, nullptr, nullptr, nullptr, nullptr, 256,
                                               2048, 9);
       },
       nullptr, "kernel_q8_matvec_batch", dim3(32, 2), dim3(32, 8), 0},
      {"q8 batch cols",
       [&] {
         return kernel_catalog_q8_matvec_batch(h, nullptr, nullptr, nullptr, nullptr, nullptr, 256,
                                               2047, 9);
       },
       "batched Q8_0 input dimension must be a positive multiple of 32"},
      {"dp4a",
       [&] {
         return kernel_catalog_q8_0_matvec_dp4a(h, nullptr, nullptr, nullptr, nullptr, nullptr, 9,
                                                64);
       },
       nullptr, "kernel_q8_0_matvec_dp4a", dim3(2), dim3(32, 8), 0},
      {"dp4a cols",
       [&] {
         return kernel_catalog_q8_0_matvec_dp4a(h, nullptr, nullptr, nullptr, nullptr, nullptr, 9,
                                                48);
       },
       "Q8_0 matvec dimension must be a positive multiple of 32"},
      {"dp4a mw_4 513",
       [&] {
         return kernel_catalog_q8_0_matvec_dp4a_mw_4(h, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                     513, 64);
       },
       nullptr, "kernel_q8_0_matvec_dp4a_mw_4", dim3(257), dim3(128, 2), 0},
      {"dp4a mw_4 cols",
       [&] {
         return kernel_catalog_q8_0_matvec_dp4a_mw_4(h, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                     513, 65);
       },
       "multi-warp Q8_0 dimension must be a positive multiple of 32"},
      {"dp4a mw_4 rows",
       [&] {
         return kernel_catalog_q8_0_matvec_dp4a_mw_4(h, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                     0, 65);
       },
       "kernel dimension must be positive"},
      {"grouped",
       [&] {
         return kernel_catalog_q8_0_grouped_matvec_coop(h, nullptr, nullptr, nullptr, nullptr, 8,
                                                        1024, 4096);
       },
       nullptr, "kernel_q8_0_grouped_matvec_coop", dim3(1024), dim3(32, 8), 0},
      {"grouped groups",
       [&] {
         return kernel_catalog_q8_0_grouped_matvec_coop(h, nullptr, nullptr, nullptr, nullptr, 0,
                                                        1024, 4096);
       },
       "kernel dimension must be positive"},
      {"grouped rows",
       [&] {
         return kernel_catalog_q8_0_grouped_matvec_coop(h, nullptr, nullptr, nullptr, nullptr, 8, 0,
                                                        4096);
       },
       "token count must be positive"},
      {"grouped cols",
       [&] {
         return kernel_catalog_q8_0_grouped_matvec_coop(h, nullptr, nullptr, nullptr, nullptr, 8, 8,
                                                        4095);
       },
       "grouped Q8_0 dimension must be a positive multiple of 32"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Discards earlier records so that only this call's launches are compared.
    emu::take_launch_records();
    const CatalogStatus status = c.call();
    const auto records = emu::take_launch_records();
    if (c.message != nullptr) {
      // Status 1 marks a rejected input. Its message carries the "input validation: " prefix, and
      // nothing may have launched.
      EXPECT_EQ(status, 1);
      EXPECT_EQ(std::string(kernel_catalog_last_error()),
                std::string("input validation: ") + c.message);
      EXPECT_TRUE(records.empty());
      continue;
    }
    ASSERT_EQ(status, 0);
    // A passing call must record exactly one launch.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].kernel, c.kernel);
    EXPECT_EQ(records[0].grid.x, c.grid.x);
    EXPECT_EQ(records[0].grid.y, c.grid.y);
    EXPECT_EQ(records[0].block.x, c.block.x);
    EXPECT_EQ(records[0].block.y, c.block.y);
    EXPECT_EQ(records[0].dynamic_shared_bytes, c.shared);
  }
}

// A launch the device refuses (here: more shared memory than a block may have) must not pass as
// success: the status says so and the last error names the launch.
TEST(MatvecLaunchFailures, RefusedLaunchGivesStatusTwo) {
  const quant_testing::ScopedRecordOnly recording;
  // Dynamic shared memory grows as cols * 4 (1000 columns needed 4000 bytes above), which is how
  // 20000 columns exceeds what a block may have.
  const int cols = 20000;  // 80000 bytes of staged input
  EXPECT_EQ(
      kernel_catalog_f32_matvec_coop(catalog_handle(), nullptr, nullptr, nullptr, nullptr, 8, cols),
      2);
  // rfind at position 0 is a prefix test. The full error text is streamed out if the prefix does
  // not match.
  EXPECT_EQ(std::string(kernel_catalog_last_error()).rfind("hipLaunchKernel failed: ", 0), 0u)
      << kernel_catalog_last_error();
}

}  // namespace
}  // namespace parvelin::kernels
