// Elementwise and activation operations: launch geometry and results against a double-precision
// reference.
#include <gtest/gtest.h>

#include <functional>

#include "catalog_test_support.h"
#include "kernels/elementwise.h"

namespace parvelin::kernels {
namespace {

using namespace testing;

TEST(ElementwiseGeometry, GridsCoverEveryElementIncludingHugeBatches) {
  const KernelCatalogHandle h = catalog_handle();
  // Each case expects one launch with the given kernel name, grid x, y, z and block x, y, z.
  const struct {
    std::function<CatalogStatus()> call;
    Geometry expected;
  } cases[] = {
      {[&] { return kernel_catalog_silu_mul(h, nullptr, nullptr, nullptr, 1); },
       {"kernel_silu_mul", 1, 1, 1, 256, 1, 1}},
      {[&] { return kernel_catalog_silu_mul(h, nullptr, nullptr, nullptr, 256); },
       {"kernel_silu_mul", 1, 1, 1, 256, 1, 1}},
      {[&] { return kernel_catalog_silu_mul(h, nullptr, nullptr, nullptr, 257); },
       {"kernel_silu_mul", 2, 1, 1, 256, 1, 1}},
      // 2,621,440,000 elements: beyond int32, the grid still comes out right.
      {[&] { return kernel_catalog_silu_mul_batch(h, nullptr, nullptr, nullptr, 65536, 40000); },
       {"kernel_silu_mul_batch", 10240000, 1, 1, 256, 1, 1}},
      {[&] { return kernel_catalog_vec_add(h, nullptr, nullptr, nullptr, nullptr, 513); },
       {"kernel_vec_add", 3, 1, 1, 256, 1, 1}},
      {[&] { return kernel_catalog_vec_add_batch(h, nullptr, nullptr, nullptr, nullptr, 2048, 7); },
       {"kernel_vec_add_batch", 8, 7, 1, 256, 1, 1}},
      {[&] {
         // Flat batching covers 300 * 5 = 1500 values in ceil(1500 / 256) = 6 blocks, unlike
         // vec_add_batch, which puts tokens on y.
         return kernel_catalog_vec_add_batch_flat(h, nullptr, nullptr, nullptr, nullptr, 300, 5);
       },
       {"kernel_vec_add_batch_flat", 6, 1, 1, 256, 1, 1}},
      {[&] {
         // 4096 / 256 = 16 blocks.
         return kernel_catalog_vec_scaled_add_inplace(h, nullptr, nullptr, nullptr, 0.5f, 4096);
       },
       {"kernel_vec_scaled_add_inplace", 16, 1, 1, 256, 1, 1}},
      {[&] { return kernel_catalog_weighted_sum(h, nullptr, nullptr, nullptr, nullptr, 4097, 8); },
       {"kernel_weighted_sum", 17, 1, 1, 256, 1, 1}},
      {[&] { return kernel_catalog_sigmoid(h, nullptr, nullptr, 10); },
       {"kernel_sigmoid", 1, 1, 1, 256, 1, 1}},
      {[&] { return kernel_catalog_sigmoid_mul(h, nullptr, nullptr, nullptr, 4096 * 3); },
       {"kernel_sigmoid_mul", 48, 1, 1, 256, 1, 1}},
      {[&] { return launch_kernel_sigmoid_scalar_mul(nullptr, nullptr, nullptr, 600) ? 0 : 2; },
       {"kernel_sigmoid_scalar_mul", 3, 1, 1, 256, 1, 1}},
  };
  // A fresh recorder for each case, so take returns only that case's launches.
  for (const auto& c : cases) {
    RecordOnly record;
    // Printing the expected geometry identifies the failing case.
    ASSERT_EQ(c.call(), 0) << c.expected;
    const auto launches = record.take();
    ASSERT_EQ(launches.size(), 1u) << c.expected;
    EXPECT_EQ(geometry_of(launches[0]), c.expected);
  }
}

// The buffers of one run: y is the buffer the operation writes (in/out or out), a and b inputs.
struct Buffers {
  std::vector<float> y, a, b;
};

struct ResultCase {
  const char* name;
  int32_t n, tokens;
  // Every case receives the same arguments; operations that need fewer ignore the rest.
  std::function<CatalogStatus(float* y, const float* a, const float* b, int32_t n, int32_t tokens)>
      call;
  // Gives the expected value of element i in double, from the buffers as they were before the
  // call.
  std::function<double(const Buffers& before, size_t i, int32_t n)> expected;
};

TEST(ElementwiseResults, MatchDoubleReferenceAndLeaveElementsPastTheEndAlone) {
  const KernelCatalogHandle h = catalog_handle();
  // silu(v) = v * sigmoid(v), evaluated in double.
  const auto silu = [](double v) { return v * sigmoid(v); };
  const ResultCase cases[] = {
      {"silu_mul", 1000, 1,
       [&](float* y, const float* a, const float*, int32_t n, int32_t) {
         // silu_mul rewrites y in place, so the expectation reads y from before the call.
         return kernel_catalog_silu_mul(h, nullptr, y, a, n);
       },
       [&](const Buffers& s, size_t i, int32_t) { return silu(s.y[i]) * s.a[i]; }},
      {"silu_mul_batch", 300, 3,
       [&](float* y, const float* a, const float*, int32_t n, int32_t t) {
         return kernel_catalog_silu_mul_batch(h, nullptr, y, a, n, t);
       },
       [&](const Buffers& s, size_t i, int32_t) { return silu(s.y[i]) * s.a[i]; }},
      {"vec_add", 1000, 1,
       [&](float* y, const float* a, const float* b, int32_t n, int32_t) {
         return kernel_catalog_vec_add(h, nullptr, y, a, b, n);
       },
       [](const Buffers& s, size_t i, int32_t) { return double(s.a[i]) + s.b[i]; }},
      {"vec_add_batch", 300, 3,
       [&](float* y, const float* a, const float* b, int32_t n, int32_t t) {
         return kernel_catalog_vec_add_batch(h, nullptr, y, a, b, n, t);
       },
       [](const Buffers& s, size_t i, int32_t) { return double(s.a[i]) + s.b[i]; }},
      {"vec_add_batch_flat", 300, 3,
       [&](float* y, const float* a, const float* b, int32_t n, int32_t t) {
         return kernel_catalog_vec_add_batch_flat(h, nullptr, y, a, b, n, t);
       },
       [](const Buffers& s, size_t i, int32_t) { return double(s.a[i]) + s.b[i]; }},
      {"vec_scaled_add_inplace", 1000, 1,
       [&](float* y, const float* a, const float*, int32_t n, int32_t) {
         return kernel_catalog_vec_scaled_add_inplace(h, nullptr, y, a, 0.75f, n);
       },
       [](const Buffers& s, size_t i, int32_t) { return s.y[i] + 0.75 * s.a[i]; }},
      {"weighted_sum", 1000, 1,
       [&](float* y, const float* a, const float* b, int32_t n, int32_t) {
         // The argument order differs here: a holds 3 expert rows of n values, b holds the 3
         // weights, and y receives the sum.
         return kernel_catalog_weighted_sum(h, nullptr, a, b, y, n, 3);
       },
       [](const Buffers& s, size_t i, int32_t n) {
         double sum = 0;
         // For n = 1000, element i of expert k is at a[k * 1000 + i].
         for (int k = 0; k < 3; ++k) sum += double(s.b[k]) * s.a[k * n + i];
         return sum;
       }},
      {"sigmoid", 1000, 1,
       [&](float* y, const float*, const float*, int32_t n, int32_t) {
         return kernel_catalog_sigmoid(h, nullptr, y, n);
       },
       [](const Buffers& s, size_t i, int32_t) { return sigmoid(s.y[i]); }},
      {"sigmoid_mul", 1000, 1,
       [&](float* y, const float* a, const float*, int32_t n, int32_t) {
         return kernel_catalog_sigmoid_mul(h, nullptr, y, a, n);
       },
       [](const Buffers& s, size_t i, int32_t) { return s.y[i] * sigmoid(s.a[i]); }},
      {"sigmoid_scalar_mul", 1000, 1,
       [&](float* y, const float* a, const float*, int32_t n, int32_t) {
         // The bool result maps to 0 on success and 2 otherwise, so the shared status check
         // applies. A single gate, a[0], scales every element.
         return launch_kernel_sigmoid_scalar_mul(nullptr, y, a, n) ? 0 : 2;
       },
       [](const Buffers& s, size_t i, int32_t) { return s.y[i] * sigmoid(s.a[0]); }},
  };
  // Extra elements past the end of every buffer; those of y must come back unchanged.
  constexpr size_t kGuard = 40;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t count = static_cast<size_t>(c.n) * c.tokens;
    // a is three times the size of the others so weighted_sum can read 3 expert rows. Fixed seeds
    // make every run identical.
    Buffers before{random_floats(count + kGuard, 1), random_floats(3 * count + kGuard, 2),
                   random_floats(count + kGuard, 3)};
    DeviceBuffer<float> y(before.y), a(before.a), b(before.b);
    ASSERT_EQ(c.call(y.get(), a.get(), b.get(), c.n, c.tokens), 0) << last_error_text();
    const std::vector<float> after = y.read();
    std::vector<double> want(count);
    for (size_t i = 0; i < count; ++i) want[i] = c.expected(before, i, c.n);
    // Only the first count elements are compared against the reference.
    EXPECT_LT(normalised_error({after.begin(), after.begin() + count}, want), 1e-6);
    // The guard tail of y must be untouched; for example, silu_mul with n = 1000 may write only
    // y[0..999].
    for (size_t i = count; i < after.size(); ++i) ASSERT_EQ(after[i], before.y[i]) << i;
  }
}

TEST(ElementwiseResults, ResidualAddInPlaceAndBatchFormsAgree) {
  const KernelCatalogHandle h = catalog_handle();
  const std::vector<float> a = random_floats(900, 4), b = random_floats(900, 5);
  DeviceBuffer<float> in_place(a), rhs(b), rows(900), flat(900);
  // The output aliases the first input, so the sum must land in place.
  ASSERT_EQ(kernel_catalog_vec_add(h, nullptr, in_place.get(), in_place.get(), rhs.get(), 900), 0);
  // The batch forms read the already-updated sum and so compute (a + b) + b; they are only
  // compared with each other.
  ASSERT_EQ(kernel_catalog_vec_add_batch(h, nullptr, rows.get(), in_place.get(), rhs.get(), 300, 3),
            0);
  ASSERT_EQ(
      kernel_catalog_vec_add_batch_flat(h, nullptr, flat.get(), in_place.get(), rhs.get(), 300, 3),
      0);
  const std::vector<float> sum = in_place.read();
  // There is one float add per element, so the kernel must match the host's a[i] + b[i] exactly.
  for (size_t i = 0; i < sum.size(); ++i) ASSERT_EQ(sum[i], a[i] + b[i]) << i;
  // Row-wise and flat batching over 300 x 3 must give identical bits.
  EXPECT_EQ(rows.read(), flat.read());
}

TEST(ElementwiseResults, SingleExpertWeightedSumCopiesAndSaturatedGatesPassOrBlock) {
  const KernelCatalogHandle h = catalog_handle();
  const std::vector<float> expert = random_floats(500, 6);
  DeviceBuffer<float> outputs(expert), weight(std::vector<float>{1.0f}), out(random_floats(500, 7));
  // One expert with weight 1.0 must overwrite the random contents of out with an exact copy.
  ASSERT_EQ(kernel_catalog_weighted_sum(h, nullptr, outputs.get(), weight.get(), out.get(), 500, 1),
            0);
  EXPECT_EQ(out.read(), expert);

  const std::vector<float> x = {3.0f, -2.5f, 7.0f, 1.0f};
  // Gates of 1e30 and infinity saturate the sigmoid to 1 and pass x unchanged. Gates of -1e30 and
  // -infinity saturate it to 0 and block x. The products must be exact, with no NaN.
  DeviceBuffer<float> gated(x), gates(std::vector<float>{1e30f, INFINITY, -1e30f, -INFINITY});
  ASSERT_EQ(kernel_catalog_sigmoid_mul(h, nullptr, gated.get(), gates.get(), 4), 0);
  EXPECT_EQ(gated.read(), (std::vector<float>{3.0f, -2.5f, 0.0f, 0.0f}));
}

}  // namespace
}  // namespace parvelin::kernels
