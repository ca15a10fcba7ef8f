// Normalisation operations: launch geometry and results against a double-precision reference.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "catalog_test_support.h"
#include "kernels/norm.h"

namespace parvelin::kernels {
namespace {

using namespace testing;

// Reference RMS norm of row[0..n) (weight optional).
std::vector<double> rms_reference(const float* row, const float* weight, int n, double eps) {
  // Sums squares in double, and eps goes inside the root with the mean square. A null weight
  // scales by 1. With n = 1 and x = 2, the result is 2 / sqrt(4 + eps), just under 1 times the
  // weight.
  double squares = 0;
  for (int i = 0; i < n; ++i) squares += double(row[i]) * row[i];
  const double rms = std::sqrt(squares / n + eps);
  std::vector<double> out(n);
  for (int i = 0; i < n; ++i) out[i] = row[i] / rms * (weight ? weight[i] : 1.0);
  return out;
}

std::vector<double> layer_norm_reference(const float* row, const float* weight, const float* bias,
                                         int n, double eps) {
  // Uses the mean and the population variance (divided by n, not n - 1). Weight and bias must both
  // be given.
  double mean = 0;
  for (int i = 0; i < n; ++i) mean += row[i];
  mean /= n;
  double variance = 0;
  for (int i = 0; i < n; ++i) variance += (row[i] - mean) * (row[i] - mean);
  variance /= n;
  std::vector<double> out(n);
  for (int i = 0; i < n; ++i) {
    out[i] = (row[i] - mean) / std::sqrt(variance + eps) * weight[i] + bias[i];
  }
  return out;
}

// Applies a per-row reference over `rows` rows of width n.
std::vector<double> by_rows(const std::vector<float>& x, int n, int rows,
                            const std::function<std::vector<double>(const float*)>& row_ref) {
  // Appends each row's result in row order, matching the flat layout of x.
  std::vector<double> out;
  for (int r = 0; r < rows; ++r) {
    const auto row = row_ref(x.data() + static_cast<size_t>(r) * n);
    out.insert(out.end(), row.begin(), row.end());
  }
  return out;
}

// One normalisation operation paired with its double-precision reference.
struct NormCase {
  const char* name;
  int n, rows;
  // Runs the operation on x (in/out when the operation writes in place) into out.
  std::function<CatalogStatus(float* x, const float* w, const float* b, float* out)> call;
  // Chooses whether the result is read back from x or from out.
  bool in_place;
  std::function<std::vector<double>(const std::vector<float>& x, const std::vector<float>& w,
                                    const std::vector<float>& b)>
      reference;
};

// Every case draws x, w and b from the same seeds, so cases of equal size see the same data.
TEST(NormResults, MatchDoubleReference) {
  const KernelCatalogHandle h = catalog_handle();
  const float eps = 1e-6f;
  // Builds a row-by-row reference for n by rows. Passing weighted false drops the weight, for the
  // _nw forms, whose calls take no weight argument.
  const auto rms_rows = [&](int n, int rows, bool weighted) {
    return
        [=](const std::vector<float>& x, const std::vector<float>& w, const std::vector<float>&) {
          return by_rows(x, n, rows, [&](const float* row) {
            return rms_reference(row, weighted ? w.data() : nullptr, n, eps);
          });
        };
  };
  // The cases cover n = 1, n = 5000 (far wider than a 256-thread block), output aliasing input,
  // and the batch forms. Per-head forms treat heads times tokens as rows of one head width, so 4
  // heads by 3 tokens give 12 rows of 64. The layer norm cases use eps 1e-5.
  const NormCase cases[] = {
      {"rms_norm n 1", 1, 1,
       [&](float* x, const float* w, const float*, float* out) {
         return kernel_catalog_rms_norm(h, nullptr, x, w, out, 1, eps);
       },
       false, rms_rows(1, 1, true)},
      {"rms_norm n 5000", 5000, 1,
       [&](float* x, const float* w, const float*, float* out) {
         return kernel_catalog_rms_norm(h, nullptr, x, w, out, 5000, eps);
       },
       false, rms_rows(5000, 1, true)},
      {"rms_norm in place", 700, 1,
       [&](float* x, const float* w, const float*, float*) {
         return kernel_catalog_rms_norm(h, nullptr, x, w, x, 700, eps);
       },
       true, rms_rows(700, 1, true)},
      {"rms_norm_batch query norm", 256, 48,
       [&](float* x, const float* w, const float*, float*) {
         return kernel_catalog_rms_norm_batch(h, nullptr, x, w, x, 256, 48, eps);
       },
       true, rms_rows(256, 48, true)},
      {"rms_norm_w_batch", 300, 5,
       [&](float* x, const float* w, const float*, float* out) {
         return kernel_catalog_rms_norm_w_batch(h, nullptr, x, w, out, 300, 5, eps);
       },
       false, rms_rows(300, 5, true)},
      {"rms_norm_nw", 1000, 1,
       [&](float* x, const float*, const float*, float* out) {
         return kernel_catalog_rms_norm_nw(h, nullptr, out, x, 1000, eps);
       },
       false, rms_rows(1000, 1, false)},
      {"rms_norm_nw_batch", 130, 4,
       [&](float* x, const float*, const float*, float* out) {
         return kernel_catalog_rms_norm_nw_batch(h, nullptr, out, x, 130, 4, eps);
       },
       false, rms_rows(130, 4, false)},
      {"per_head_rms_nw", 512, 6,
       [&](float* x, const float*, const float*, float*) {
         return kernel_catalog_per_head_rms_nw(h, nullptr, x, 6, 512, eps);
       },
       true, rms_rows(512, 6, false)},
      {"per_head_rms_nw_batch", 64, 4 * 3,
       [&](float* x, const float*, const float*, float*) {
         return kernel_catalog_per_head_rms_nw_batch(h, nullptr, x, 4, 64, 3, eps);
       },
       true, rms_rows(64, 12, false)},
      {"layer_norm", 128, 1,
       [&](float* x, const float* w, const float* b, float* out) {
         return kernel_catalog_layer_norm(h, nullptr, x, w, b, out, 128, 1e-5f);
       },
       false,
       [](const std::vector<float>& x, const std::vector<float>& w, const std::vector<float>& b) {
         return layer_norm_reference(x.data(), w.data(), b.data(), 128, 1e-5);
       }},
      {"layer_norm_batch", 600, 3,
       [&](float* x, const float* w, const float* b, float*) {
         return kernel_catalog_layer_norm_batch(h, nullptr, x, w, b, 600, 3, 1e-5f);
       },
       true,
       [](const std::vector<float>& x, const std::vector<float>& w, const std::vector<float>& b) {
         return by_rows(x, 600, 3, [&](const float* row) {
           return layer_norm_reference(row, w.data(), b.data(), 600, 1e-5);
         });
       }},
  };
  for (const NormCase& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t count = static_cast<size_t>(c.n) * c.rows;
    const std::vector<float> x = random_floats(count, 11), w = random_floats(c.n, 12, 0.5f, 1.5f),
                             b = random_floats(c.n, 13);
    DeviceBuffer<float> dx(x), dw(w), db(b), dout(count);
    ASSERT_EQ(c.call(dx.get(), dw.get(), db.get(), dout.get()), 0) << last_error_text();
    const std::vector<float> got = c.in_place ? dx.read() : dout.read();
    // Passes when the normalised error against the double reference is below 2e-6.
    EXPECT_LT(normalised_error(got, c.reference(x, w, b)), 2e-6);
  }
}

// Only the first n = 512 values of each 576-value row are normalised; the remaining 64 must come
// back bit-identical.
TEST(NormResults, PrefixNormLeavesTheRestOfEachRowUnchanged) {
  const int stride = 576, n = 512, rows = 3;
  const std::vector<float> x = random_floats(stride * rows, 14), w = random_floats(n, 15);
  DeviceBuffer<float> dx(x), dw(w);
  ASSERT_EQ(kernel_catalog_rms_prefix_batch(catalog_handle(), nullptr, dx.get(), stride, dw.get(),
                                            n, rows, 1e-6f),
            0);
  const std::vector<float> got = dx.read();
  for (int r = 0; r < rows; ++r) {
    const auto want = rms_reference(x.data() + r * stride, w.data(), n, 1e-6);
    const std::vector<float> prefix(got.begin() + r * stride, got.begin() + r * stride + n);
    EXPECT_LT(normalised_error(prefix, want), 2e-6) << r;
    for (int i = n; i < stride; ++i) ASSERT_EQ(got[r * stride + i], x[r * stride + i]) << r;
  }
}

// A constant row has zero deviation from its mean, so every normalised value is exactly 0 and
// layer norm returns the bias exactly. An all-zero row under RMS norm gives 0 / sqrt(eps) = 0.
TEST(NormResults, ConstantRowGivesTheBiasAndZeroRowGivesZero) {
  const KernelCatalogHandle h = catalog_handle();
  const std::vector<float> w = random_floats(128, 16), b = random_floats(128, 17);
  DeviceBuffer<float> constant(std::vector<float>(128, 3.25f)), dw(w), db(b), out(128);
  ASSERT_EQ(kernel_catalog_layer_norm(h, nullptr, constant.get(), dw.get(), db.get(), out.get(),
                                      128, 1e-5f),
            0);
  EXPECT_EQ(out.read(), b);

  DeviceBuffer<float> zeros(std::vector<float>(300, 0.0f)), zero_out(300);
  ASSERT_EQ(kernel_catalog_rms_norm_nw(h, nullptr, zero_out.get(), zeros.get(), 300, 1e-6f), 0);
  EXPECT_EQ(zero_out.read(), std::vector<float>(300, 0.0f));
}

// Given the same weight, the batch and weighted-batch forms must write identical bits.
TEST(NormResults, BatchAndWeightedBatchFormsAgreeBitForBit) {
  const KernelCatalogHandle h = catalog_handle();
  const std::vector<float> x = random_floats(300 * 4, 18), w = random_floats(300, 19);
  DeviceBuffer<float> dx(x), dw(w), plain(x.size()), weighted(x.size());
  ASSERT_EQ(
      kernel_catalog_rms_norm_batch(h, nullptr, dx.get(), dw.get(), plain.get(), 300, 4, 1e-6f), 0);
  ASSERT_EQ(kernel_catalog_rms_norm_w_batch(h, nullptr, dx.get(), dw.get(), weighted.get(), 300, 4,
                                            1e-6f),
            0);
  EXPECT_EQ(plain.read(), weighted.read());
}

// Every form launches 256-thread blocks. Row forms get one block per row, so a single row of 5000
// still gets one block. Per-head forms put heads along x and tokens along y, for example 64 by 5.
// The bool launcher is mapped to status 0 or 2 so all cases share one call type.
TEST(NormGeometry, OneBlockOf256PerRowOrHead) {
  const KernelCatalogHandle h = catalog_handle();
  const struct {
    std::function<CatalogStatus()> call;
    Geometry expected;
  } cases[] = {
      {[&] { return kernel_catalog_rms_norm(h, nullptr, nullptr, nullptr, nullptr, 5000, 1e-6f); },
       {"kernel_rms_norm", 1, 1, 1, 256, 1, 1}},
      {[&] {
         return kernel_catalog_rms_norm_batch(h, nullptr, nullptr, nullptr, nullptr, 256, 160,
                                              1e-6f);
       },
       {"kernel_rms_norm_batch", 160, 1, 1, 256, 1, 1}},
      {[&] {
         return kernel_catalog_rms_norm_w_batch(h, nullptr, nullptr, nullptr, nullptr, 64, 3,
                                                1e-6f);
       },
       {"kernel_rms_norm_w_batch", 3, 1, 1, 256, 1, 1}},
      {[&] { return kernel_catalog_rms_norm_nw(h, nullptr, nullptr, nullptr, 7, 1e-6f); },
       {"kernel_rms_norm_nw", 1, 1, 1, 256, 1, 1}},
      {[&] { return kernel_catalog_rms_norm_nw_batch(h, nullptr, nullptr, nullptr, 7, 9, 1e-6f); },
       {"kernel_rms_norm_nw_batch", 9, 1, 1, 256, 1, 1}},
      {[&] {
         return kernel_catalog_rms_prefix_batch(h, nullptr, nullptr, 576, nullptr, 512, 3, 1e-6f);
       },
       {"kernel_rms_prefix_batch", 3, 1, 1, 256, 1, 1}},
      {[&] {
         return kernel_catalog_layer_norm(h, nullptr, nullptr, nullptr, nullptr, nullptr, 128,
                                          1e-5f);
       },
       {"kernel_layer_norm", 1, 1, 1, 256, 1, 1}},
      {[&] {
         return kernel_catalog_layer_norm_batch(h, nullptr, nullptr, nullptr, nullptr, 128, 11,
                                                1e-5f);
       },
       {"kernel_layer_norm_batch", 11, 1, 1, 256, 1, 1}},
      {[&] { return kernel_catalog_per_head_rms_nw(h, nullptr, nullptr, 64, 512, 1e-6f); },
       {"kernel_per_head_rms_nw", 64, 1, 1, 256, 1, 1}},
      {[&] { return kernel_catalog_per_head_rms_nw_batch(h, nullptr, nullptr, 64, 512, 5, 1e-6f); },
       {"kernel_per_head_rms_nw_batch", 64, 5, 1, 256, 1, 1}},
      {[&] {
         return launch_kernel_rms_norm_silu_gate(nullptr, nullptr, nullptr, nullptr, nullptr, 32,
                                                 128, 1e-6f)
                    ? 0
                    : 2;
       },
       {"kernel_rms_norm_silu_gate", 32, 1, 1, 256, 1, 1}},
  };
  for (const auto& c : cases) {
    RecordOnly record;
    ASSERT_EQ(c.call(), 0) << c.expected;
    const auto launches = record.take();
    ASSERT_EQ(launches.size(), 1u);
    EXPECT_EQ(geometry_of(launches[0]), c.expected);
  }
}

// The expected output is the weighted RMS norm of x times gate * sigmoid(gate), element by
// element.
TEST(NormResults, GatedOutputNormMatchesReference) {
  const int rows = 3, width = 128;
  const std::vector<float> x = random_floats(rows * width, 20), w = random_floats(width, 21),
                           gate = random_floats(rows * width, 22);
  DeviceBuffer<float> dx(x), dw(w), dg(gate), out(rows * width);
  ASSERT_TRUE(launch_kernel_rms_norm_silu_gate(nullptr, out.get(), dx.get(), dw.get(), dg.get(),
                                               rows, width, 1e-6f));
  std::vector<double> want = by_rows(
      x, width, rows, [&](const float* row) { return rms_reference(row, w.data(), width, 1e-6); });
  for (size_t i = 0; i < want.size(); ++i) want[i] *= gate[i] * sigmoid(gate[i]);
  EXPECT_LT(normalised_error(out.read(), want), 2e-6);
}

}  // namespace
}  // namespace parvelin::kernels
