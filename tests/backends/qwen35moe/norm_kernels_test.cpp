// Fused normalisation, gating and quantisation kernels and the prefill row moves against double
// references.
#include <cmath>

#include "backends/qwen35moe/gpu/q35_kernels.h"
#include "gpu/float16_bits.h"
#include "q35_fixture.h"

namespace parvelin::qwen35moe::testing {
namespace {

// Tests the fused normalisation, gating and quantisation kernels and the prefill row moves of the
// Qwen backend. Each test launches one kernel on device buffers filled with seeded random values,
// reads the result back and compares it with a host reference computed in double. The local
// rms_norm helper is the reference for the three residual forms, the batched norm and the gated
// head norm. Quantised outputs are judged by expect_q8_of against the unquantised expectation, and
// the pure row moves are compared exactly.
constexpr float kEps = 1e-6f;

// Normalises the dim values of x that start at index at: the mean of squares plus kEps, its
// inverse square root, then times weight. For example, dim 2 with values 3 and 4 gives a mean
// square of 12.5 and an inverse of about 0.283, so about 0.849 and 1.131 before the weight.
// Because kEps sits inside the root, an all-zero row yields zeros rather than NaN.
std::vector<double> rms_norm(const std::vector<double>& x, size_t at, int dim,
                             const std::vector<float>& weight) {
  double squares = 0;
  for (int i = 0; i < dim; ++i) squares += x[at + i] * x[at + i];
  const double inverse = 1.0 / std::sqrt(squares / dim + kEps);
  std::vector<double> out(dim);
  for (int i = 0; i < dim; ++i) out[i] = x[at + i] * inverse * weight[i];
  return out;
}

// The number of extra vectors added to x before the norm. None uses the plain norm kernel. One and
// Two use the residual kernels, which also write the sum back into x.
enum class ResidualForm { None, One, Two };

struct NormCase {
  ResidualForm form;
  int dim;
};

class FusedNormTest : public Q35KernelTest, public ::testing::WithParamInterface<NormCase> {};

TEST_P(FusedNormTest, NormalisesAddsResidualAndQuantises) {
  const auto [form, dim] = GetParam();
  const auto x = random_values(dim, 1, -4, 4);
  const auto a = random_values(dim, 2);
  const auto b = random_values(dim, 3);
  const auto weight = random_values(dim, 4, 0.5f, 1.5f);
  // There is one scale per group of 32 values, so dim must be a multiple of 32: 2048 gives 64
  // scales and 96 gives 3.
  DeviceBuffer<float> d_x(x), d_a(a), d_b(b), d_w(weight), d_normed(dim), d_scales(dim / 32);
  DeviceBuffer<int8_t> d_q8(dim);
  std::vector<double> residual = to_double(x);
  hipError_t status = hipSuccess;
  if (form == ResidualForm::None) {
    status = launch_q35_kernel_rms_norm_quantize_q8(1, 256, nullptr, d_x.get(), d_w.get(),
                                                    d_normed.get(), d_q8.get(), d_scales.get(), dim,
                                                    kEps);
  } else if (form == ResidualForm::One) {
    // The sum is formed in float, the precision d_x holds, and only then widened.
    for (int i = 0; i < dim; ++i) residual[i] = static_cast<double>(x[i] + a[i]);
    status =
        launch_q35_kernel_residual_rms_norm(1, 256, nullptr, d_x.get(), d_a.get(), d_w.get(),
                                            d_normed.get(), d_q8.get(), d_scales.get(), dim, kEps);
  } else {
    // Here the three terms are summed in double; the 1e-6 bound on d_x still holds for the f32
    // result.
    for (int i = 0; i < dim; ++i) residual[i] = double{x[i]} + a[i] + b[i];
    status = launch_q35_kernel_residual3_rms_norm(1, 256, nullptr, d_x.get(), d_a.get(), d_b.get(),
                                                  d_w.get(), d_normed.get(), d_q8.get(),
                                                  d_scales.get(), dim, kEps);
  }
  ASSERT_EQ(status, hipSuccess);
  const auto expected = rms_norm(residual, 0, dim, weight);
  // Only the residual forms overwrite d_x with the sum, so the None form leaves x unchecked.
  if (form != ResidualForm::None) expect_near_all(d_x.read(), residual, 1e-6);
  expect_near_all(d_normed.read(), expected, 1e-5);
  expect_q8_of(d_q8.read(), d_scales.read(), expected);
}

// The dim of 96 is smaller than the 256-thread block and has only three quantisation groups.
INSTANTIATE_TEST_SUITE_P(Forms, FusedNormTest,
                         ::testing::Values(NormCase{ResidualForm::None, 2048},
                                           NormCase{ResidualForm::One, 2048},
                                           NormCase{ResidualForm::Two, 2048},
                                           NormCase{ResidualForm::None, 96}));

TEST_F(Q35KernelTest, BatchedNormQuantisesEveryTokenRow) {
  const int dim = 512, n = 3;
  const auto x = random_values(dim * n, 5, -2, 2);
  const auto weight = random_values(dim, 6, 0.5f, 1.5f);
  DeviceBuffer<float> d_x(x), d_w(weight), d_normed(dim * n), d_scales(dim * n / 32);
  DeviceBuffer<int8_t> d_q8(dim * n);
  // The grid has one block per token row, and every row shares the same weight vector.
  ASSERT_EQ(launch_q35_kernel_rms_norm_quant_q8_batch(n, 256, nullptr, d_x.get(), d_w.get(),
                                                      d_normed.get(), d_q8.get(), d_scales.get(),
                                                      dim, n, kEps),
            hipSuccess);
  std::vector<double> expected;
  for (int t = 0; t < n; ++t) {
    // Each row is normalised on its own at offset t * dim, and the rows are concatenated in token
    // order to match the device layout.
    const auto row = rms_norm(to_double(x), static_cast<size_t>(t) * dim, dim, weight);
    expected.insert(expected.end(), row.begin(), row.end());
  }
  expect_near_all(d_normed.read(), expected, 1e-5);
  expect_q8_of(d_q8.read(), d_scales.read(), expected);
}

TEST_F(Q35KernelTest, SigmoidGateQuantisesEveryValueWhateverTheGridCoversPerPass) {
  const int count = 4096 + 64;  // more groups than the 128 x 1 groups of one pass
  const auto x = random_values(count, 7, -3, 3);
  const auto gate = random_values(count, 8, -4, 4);
  DeviceBuffer<float> d_x(x), d_gate(gate), d_scales(count / 32);
  DeviceBuffer<int8_t> d_q8(count);
  // A grid of 128 blocks of 32 threads faces 4160 values, or 130 groups. The last two groups are
  // right only if the kernel strides past its first pass.
  ASSERT_EQ(launch_q35_kernel_sigmoid_gate_quantize_q8(128, 32, nullptr, d_x.get(), d_gate.get(),
                                                       d_q8.get(), d_scales.get(), count),
            hipSuccess);
  std::vector<double> expected(count);
  for (int i = 0; i < count; ++i) expected[i] = x[i] * sigmoid(gate[i]);
  expect_q8_of(d_q8.read(), d_scales.read(), expected);
}

TEST_F(Q35KernelTest, GatedHeadNormMultipliesBySiluOfZPerHead) {
  const int heads = 32, dim = 128;
  const auto x = random_values(heads * dim, 9, -2, 2);
  const auto z = random_values(heads * dim, 10, -3, 3);
  const auto weight = random_values(dim, 11, 0.5f, 1.5f);
  DeviceBuffer<float> d_x(x), d_z(z), d_w(weight), d_scales(heads * dim / 32);
  DeviceBuffer<int8_t> d_q8(heads * dim);
  // The grid has one block per head. Each 128-value head is normalised with the shared weight and
  // then multiplied elementwise by silu of the matching z.
  ASSERT_EQ(
      launch_q35_kernel_rms_silu_quantize_q8(heads, 256, nullptr, d_x.get(), d_w.get(), d_z.get(),
                                             d_q8.get(), d_scales.get(), heads, dim, kEps),
      hipSuccess);
  std::vector<double> expected;
  for (int h = 0; h < heads; ++h) {
    auto row = rms_norm(to_double(x), static_cast<size_t>(h) * dim, dim, weight);
    for (int i = 0; i < dim; ++i) row[i] *= silu(z[h * dim + i]);
    expected.insert(expected.end(), row.begin(), row.end());
  }
  expect_q8_of(d_q8.read(), d_scales.read(), expected);
}

TEST_F(Q35KernelTest, SharedScaleMultipliesEachTokenBySigmoidOfItsGateDot) {
  const int dim = 2048, n = 2;
  const auto x = random_values(dim * n, 12);
  const auto normed = random_values(dim * n, 13);
  const auto gate_f = random_values(dim, 14, -0.1f, 0.1f);
  std::vector<uint16_t> gate(dim);
  // The gate is stored as F16 bits.
  for (int i = 0; i < dim; ++i) gate[i] = float16::float_to_half_bits(gate_f[i]);
  DeviceBuffer<float> d_x(x), d_normed(normed);
  DeviceBuffer<uint16_t> d_gate(gate);
  ASSERT_EQ(launch_q35_kernel_shared_scale(n, 256, nullptr, d_x.get(), d_normed.get(), d_gate.get(),
                                           dim, n),
            hipSuccess);
  std::vector<double> expected(dim * n);
  for (int t = 0; t < n; ++t) {
    double dot = 0;
    for (int i = 0; i < dim; ++i) {
      // The reference decodes the same stored half bits rather than gate_f, so F16 rounding of the
      // gate is not counted as error.
      dot += float16::half_bits_to_float(gate[i]) * double{normed[t * dim + i]};
    }
    // Every value of token t is scaled by the sigmoid of that token's single dot product.
    for (int i = 0; i < dim; ++i) expected[t * dim + i] = x[t * dim + i] * sigmoid(dot);
  }
  // The kernel updates d_x in place.
  expect_near_all(d_x.read(), expected, 1e-5);
}

TEST_F(Q35KernelTest, EmbeddingRowsAreTheF16TableRowsOfTheTokenIds) {
  // The dim of 2304 exceeds the 2048 values covered by 8 blocks of 256 threads, so the kernel must
  // cover the remaining 256.
  const int dim = 2048 + 256, vocab = 5, n = 3;
  std::vector<uint16_t> table(dim * vocab);
  const auto values = random_values(table.size(), 15, -8, 8);
  for (size_t i = 0; i < table.size(); ++i) table[i] = float16::float_to_half_bits(values[i]);
  // The ids include the first and last table rows, and row 4 repeats.
  const std::vector<int32_t> ids = {4, 0, 4};
  DeviceBuffer<uint16_t> d_table(table);
  DeviceBuffer<int32_t> d_ids(ids);
  DeviceBuffer<float> d_out(dim * n);
  ASSERT_EQ(launch_q35_kernel_embed_batch(dim3(8, n), 256, nullptr, d_out.get(), d_table.get(),
                                          d_ids.get(), dim, n),
            hipSuccess);
  const auto got = d_out.read();
  for (int t = 0; t < n; ++t) {
    for (int i = 0; i < dim; ++i) {
      // Exact equality holds because each F16 value converts to float without rounding.
      ASSERT_EQ(got[t * dim + i], float16::half_bits_to_float(table[ids[t] * dim + i]))
          << "token " << t << " value " << i;
    }
  }
}

TEST_F(Q35KernelTest, DeinterleaveSplitsEachHeadIntoQueryAndGate) {
  const int n = 2;
  // Each token holds 16 heads of 512 values: the first 256 of a head are the query and the next
  // 256 are the gate, giving 4096 of each per token.
  const auto qg = random_values(n * 8192, 16);
  DeviceBuffer<float> d_qg(qg), d_q(n * 4096), d_gate(n * 4096);
  ASSERT_EQ(launch_q35_kernel_deinterleave_q_gate(dim3(16, n), 256, nullptr, d_qg.get(), d_q.get(),
                                                  d_gate.get(), n),
            hipSuccess);
  const auto q = d_q.read();
  const auto gate = d_gate.read();
  for (int t = 0; t < n; ++t) {
    for (int h = 0; h < 16; ++h) {
      for (int d = 0; d < 256; ++d) {
        ASSERT_EQ(q[t * 4096 + h * 256 + d], qg[t * 8192 + h * 512 + d]);
        ASSERT_EQ(gate[t * 4096 + h * 256 + d], qg[t * 8192 + h * 512 + 256 + d]);
      }
    }
  }
}

TEST_F(Q35KernelTest, KvWriteStoresF16RowsAtThePositionAndNeverPastTheCapacity) {
  const int width = 512, capacity = 6, position = 3, n = 4;  // the last row would be row 6
  const auto source = random_values(width * n, 17, -5, 5);
  std::vector<uint16_t> cache(width * (capacity + 1), 0x7777);  // one guard row past capacity
  DeviceBuffer<uint16_t> d_cache(cache);
  DeviceBuffer<float> d_source(source);
  ASSERT_EQ(launch_q35_kernel_kv_write_batch_f16(2 * n, 256, nullptr, d_cache.get(), d_source.get(),
                                                 position, n, capacity, width),
            hipSuccess);
  const auto got = d_cache.read();
  // The loop runs through the guard row, so a write past the capacity would be caught.
  for (int row = 0; row <= capacity; ++row) {
    for (int i = 0; i < width; ++i) {
      // Rows 3 to 6 would be written, but capacity 6 admits only 3, 4 and 5. Rows 0 to 2 and the
      // guard row 6 must keep the 0x7777 fill.
      const bool written = row >= position && row < capacity;
      const uint16_t expected =
          written ? float16::float_to_half_bits(source[(row - position) * width + i]) : 0x7777;
      ASSERT_EQ(got[row * width + i], expected) << "row " << row << " value " << i;
    }
  }
}

TEST_F(Q35KernelTest, ResidualPairsAddSharedAndAllEightPairOutputs) {
  const int dim = 2048, n = 2, k = 8;
  const auto residual = random_values(dim * n, 18);
  const auto pairs = random_values(dim * n * k, 19);
  const auto shared = random_values(dim * n, 20);
  DeviceBuffer<float> d_res(residual), d_pairs(pairs), d_shared(shared);
  ASSERT_EQ(launch_q35_kernel_moe_residual_pairs(8 * n, 256, nullptr, d_res.get(), d_pairs.get(),
                                                 d_shared.get(), dim, k, n),
            hipSuccess);
  std::vector<double> expected(dim * n);
  for (int t = 0; t < n; ++t) {
    for (int i = 0; i < dim; ++i) {
      double sum = double{residual[t * dim + i]} + shared[t * dim + i];
      // The pairs are laid out as [token][k][dim], so the pair output j of token t starts at (t *
      // k + j) * dim.
      for (int j = 0; j < k; ++j) sum += pairs[(t * k + j) * dim + i];
      expected[t * dim + i] = sum;
    }
  }
  // The residual buffer receives the sum in place.
  expect_near_all(d_res.read(), expected, 1e-5);
}

}  // namespace
}  // namespace parvelin::qwen35moe::testing
