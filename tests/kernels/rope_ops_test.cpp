// Rotary embedding operations: pairing, spans, positions and YaRN scaling against a double
// reference; inverse rotation; launch geometry.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "catalog_test_support.h"
#include "kernels/rope_layout.h"

namespace parvelin::kernels {
namespace {

using namespace testing;

struct Yarn {
  uint64_t context = 0;
  // The defaults give plain rotary scaling: ext_factor 0 skips the YaRN ramp entirely and
  // mag_factor 1 leaves lengths unchanged.
  double base = 10000, freq_scale = 1, ext_factor = 0, mag_factor = 1, beta_fast = 32,
         beta_slow = 1;
};

// Rotates span[0..rope_dim) of one vector in double precision.
void rotate_reference(std::vector<double>& x, size_t span, int rope_dim, double position,
                      const Yarn& y, bool halves, bool inverse) {
  const double n = rope_dim;
  for (int i = 0; i < rope_dim / 2; ++i) {
    // Unscaled angle of pair i: position * base^(-2i / rope_dim).
    const double extrap = position * std::pow(y.base, -2.0 * i / n);
    double theta = y.freq_scale * extrap, m = y.mag_factor;
    if (y.ext_factor != 0) {
      const auto corr = [&](double beta) {
        // Pair index at which the given beta sets the ramp edge. For context 65536, base 10000 and
        // rope_dim 64, beta_fast 32 gives about 20.1 and beta_slow 1 gives about 32.1.
        return n * std::log(double(y.context) / (beta * 2 * M_PI)) / (2 * std::log(y.base));
      };
      const double low = std::max(0.0, std::floor(corr(y.beta_fast)));
      const double high = std::min(n - 1, std::ceil(corr(y.beta_slow)));
      // ramp is 1 up to pair low and 0 from pair high; in the example above low = 20 and high =
      // 33, so pairs up to 20 keep the unscaled angle and pairs 21 to 31 blend toward freq_scale
      // times it.
      const double ramp = 1 - std::clamp((i - low) / std::max(0.001, high - low), 0.0, 1.0);
      const double mix = ramp * y.ext_factor;
      theta = theta * (1 - mix) + extrap * mix;
      // Magnitude correction; with freq_scale 0.25 the factor is 1 + 0.1 ln 4.
      m = y.mag_factor * (1 + 0.1 * std::log(1 / y.freq_scale));
    }
    // halves pairs element i with i + rope_dim / 2; otherwise adjacent elements 2i and 2i + 1 form
    // a pair.
    const size_t a = span + (halves ? i : 2 * i),
                 b = span + (halves ? i + rope_dim / 2 : 2 * i + 1);
    // The inverse rotates by -theta, using the same cosine and a negated sine.
    const double s = inverse ? -std::sin(theta) : std::sin(theta), c = std::cos(theta);
    const double x0 = x[a], x1 = x[b];
    x[a] = m * (x0 * c - x1 * s);
    x[b] = m * (x0 * s + x1 * c);
  }
}

struct RopeCase {
  const char* name;
  size_t elements;
  std::function<CatalogStatus(float* x)> call;
  std::function<void(std::vector<double>& x)> reference;
};

TEST(RopeResults, MatchDoubleReferenceOnTheRotatedSpanOnly) {
  const KernelCatalogHandle h = catalog_handle();
  const Yarn plain{0, 1e7};
  // mag_factor is chosen as 1 / (1 + 0.1 ln 4), so it cancels the correction in rotate_reference
  // and the YaRN rotation keeps vector length.
  const Yarn scaled{65536, 10000, 0.25, 1.0, 1.0 / (0.1 * std::log(4.0) + 1), 32, 1};
  const auto yarn_call = [](const Yarn& y) {
    return std::make_tuple(y.context, float(y.base), float(y.freq_scale), float(y.ext_factor),
                           float(y.mag_factor), float(y.beta_fast), float(y.beta_slow));
  };
  const RopeCase cases[] = {
      {"rope_neox halves with offset", 3 * 96,
       [&](float* x) {
         return kernel_catalog_rope_neox(h, nullptr, x, 3, 96, 16, 64, 37, 1e4f, 1);
       },
       [](std::vector<double>& x) {
         // Mode 1 of rope_neox rotates in halves; the batch form below rotates in halves with mode
         // 0.
         for (int v = 0; v < 3; ++v) rotate_reference(x, v * 96 + 16, 64, 37, {}, true, false);
       }},
      {"rope_neox adjacent", 2 * 64,
       [&](float* x) { return kernel_catalog_rope_neox(h, nullptr, x, 2, 64, 0, 32, 5, 1e4f, 0); },
       [](std::vector<double>& x) {
         for (int v = 0; v < 2; ++v) rotate_reference(x, v * 64, 32, 5, {}, false, false);
       }},
      // Queries of the hybrid model's attention layers: 16 heads of 256, rope 64, base 1e7.
      {"rope_neox_batch halves", 3 * 4096,
       [&](float* x) {
         return kernel_catalog_rope_neox_batch(h, nullptr, x, 4096, 16, 256, 0, 64, 7, 3, 1e7f, 0);
       },
       [&](std::vector<double>& x) {
         for (int t = 0; t < 3; ++t)
           for (int v = 0; v < 16; ++v)
             rotate_reference(x, t * 4096 + v * 256, 64, 7 + t, plain, true, false);
       }},
      {"rope_neox_batch adjacent with row padding", 2 * 200,
       [&](float* x) {
         // Rows are 200 floats apart while 3 heads of 64 fill only 192, so the padding and each
         // head's first 8 elements must stay untouched.
         return kernel_catalog_rope_neox_batch(h, nullptr, x, 200, 3, 64, 8, 16, 2, 2, 1e4f, 1);
       },
       [](std::vector<double>& x) {
         for (int t = 0; t < 2; ++t)
           for (int v = 0; v < 3; ++v)
             rotate_reference(x, t * 200 + v * 64 + 8, 16, 2 + t, {}, false, false);
       }},
      {"rope_tail yarn", 4 * 192,
       [&](float* x) {
         auto [ctx, base, fs, ef, mf, bf, bs] = yarn_call(scaled);
         return kernel_catalog_rope_tail(h, nullptr, x, 4, 192, 64, 90, ctx, base, fs, ef, mf, bf,
                                         bs, 0);
       },
       [&](std::vector<double>& x) {
         for (int r = 0; r < 4; ++r)
           rotate_reference(x, r * 192 + 128, 64, 90, scaled, false, false);
       }},
      {"rope_tail_batch plain inverse", 2 * 3 * 64,
       [&](float* x) {
         return kernel_catalog_rope_tail_batch(h, nullptr, x, 3, 64, 32, 10, 2, 0, 1e4f, 1.0f, 0.0f,
                                               1.0f, 32.0f, 1.0f, 1);
       },
       [](std::vector<double>& x) {
         for (int t = 0; t < 2; ++t)
           for (int r = 0; r < 3; ++r)
             rotate_reference(x, (t * 3 + r) * 64 + 32, 32, 10 + t, {}, false, true);
       }},
      {"rope_tail_batch_stride positions 100, 104, 108", 3 * 2 * 128,
       [&](float* x) {
         auto [ctx, base, fs, ef, mf, bf, bs] = yarn_call(scaled);
         return kernel_catalog_rope_tail_batch_stride(h, nullptr, x, 2, 128, 64, 100, 4, 3, ctx,
                                                      base, fs, ef, mf, bf, bs, 0);
       },
       [&](std::vector<double>& x) {
         for (int t = 0; t < 3; ++t)
           for (int hd = 0; hd < 2; ++hd)
             rotate_reference(x, (t * 2 + hd) * 128 + 64, 64, 100 + 4 * t, scaled, false, false);
       }},
  };
  for (const RopeCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<float> x = random_floats(c.elements, 31);
    DeviceBuffer<float> dx(x);
    ASSERT_EQ(c.call(dx.get()), 0) << last_error_text();
    std::vector<double> want(x.begin(), x.end());
    c.reference(want);
    const std::vector<float> got = dx.read();
    EXPECT_LT(normalised_error(got, want), 5e-5);
    for (size_t i = 0; i < x.size(); ++i) {
      // Elements the reference left unchanged lie outside every rotated span, and the kernel must
      // leave them bit for bit.
      if (want[i] == double(x[i])) {
        ASSERT_EQ(got[i], x[i]) << "outside the span at " << i;
      }
    }
  }
}

TEST(RopeResults, InverseUndoesForwardAndPositionZeroChangesNothing) {
  const KernelCatalogHandle h = catalog_handle();
  const std::vector<float> x = random_floats(4 * 128, 32);
  DeviceBuffer<float> dx(x);
  const float mag = 1.0f / (0.1f * std::log(4.0f) + 1.0f);
  // Forward, then inverse, at the same YaRN settings; this only restores x because the magnitude
  // factor works out to 1.
  for (int inverse : {0, 1}) {
    ASSERT_EQ(kernel_catalog_rope_tail(h, nullptr, dx.get(), 4, 128, 64, 777, 65536, 1e4f, 0.25f,
                                       1.0f, mag, 32.0f, 1.0f, inverse),
              0);
  }
  const std::vector<float> back = dx.read();
  EXPECT_LT(normalised_error(back, std::vector<double>(x.begin(), x.end())), 1e-5);

  DeviceBuffer<float> still(x);
  // At position 0 every angle is 0, so cos is 1 and sin is 0 and the values must come back
  // exactly.
  ASSERT_EQ(kernel_catalog_rope_neox(h, nullptr, still.get(), 4, 128, 0, 128, 0, 1e4f, 1), 0);
  ASSERT_EQ(
      kernel_catalog_rope_neox_batch(h, nullptr, still.get(), 512, 4, 128, 0, 128, 0, 1, 1e4f, 0),
      0);
  EXPECT_EQ(still.read(), x);
}

TEST(RopeResults, SingleAndBatchModesHaveOppositeSense) {
  const KernelCatalogHandle h = catalog_handle();
  const std::vector<float> x = random_floats(2 * 64, 33);
  // rope_neox in mode m must equal rope_neox_batch in mode 1 - m exactly: the two entry points
  // read the mode flag with opposite meanings.
  for (int single_mode : {0, 1}) {
    DeviceBuffer<float> single(x), batch(x);
    ASSERT_EQ(
        kernel_catalog_rope_neox(h, nullptr, single.get(), 2, 64, 0, 64, 9, 1e4f, single_mode), 0);
    ASSERT_EQ(kernel_catalog_rope_neox_batch(h, nullptr, batch.get(), 128, 2, 64, 0, 64, 9, 1, 1e4f,
                                             1 - single_mode),
              0);
    EXPECT_EQ(single.read(), batch.read()) << single_mode;
  }
}

TEST(RopeGeometry, OneThreadPerPair) {
  const KernelCatalogHandle h = catalog_handle();
  const struct {
    std::function<CatalogStatus()> call;
    Geometry expected;
  } cases[] = {
      {[&] { return kernel_catalog_rope_neox(h, nullptr, nullptr, 5, 576, 512, 64, 1, 1e4f, 0); },
       {"kernel_rope_neox", 5, 1, 1, 32, 1, 1}},
      // 16 vectors x 3 tokens x 32 pairs = 1536 threads.
      {[&] {
         return kernel_catalog_rope_neox_batch(h, nullptr, nullptr, 4096, 16, 256, 0, 64, 0, 3,
                                               1e7f, 0);
       },
       {"kernel_rope_neox_batch", 6, 1, 1, 256, 1, 1}},
      {[&] {
         // 2048 / 32 = 64 rotated elements, so 32 pairs per row and one block per row.
         return kernel_catalog_rope_tail(h, nullptr, nullptr, 64, 512, 2048 / 32, 0, 0, 1e4f, 1, 0,
                                         1, 32, 1, 0);
       },
       {"kernel_rope_tail", 64, 1, 1, 32, 1, 1}},
      {[&] {
         // A 2048-wide span gives 1024 pairs, carried by a single block of 1024 threads.
         return kernel_catalog_rope_tail(h, nullptr, nullptr, 1, 4096, 2048, 0, 0, 1e4f, 1, 0, 1,
                                         32, 1, 0);
       },
       {"kernel_rope_tail", 1, 1, 1, 1024, 1, 1}},
      {[&] {
         // The grid's second dimension carries the 9 tokens, with one block per row.
         return kernel_catalog_rope_tail_batch(h, nullptr, nullptr, 64, 512, 64, 0, 9, 0, 1e4f, 1,
                                               0, 1, 32, 1, 0);
       },
       {"kernel_rope_tail_batch", 64, 9, 1, 32, 1, 1}},
      {[&] {
         // Here the second grid dimension carries the 7 tokens.
         return kernel_catalog_rope_tail_batch_stride(h, nullptr, nullptr, 1, 512, 64, 100, 4, 7, 0,
                                                      1e4f, 1, 0, 1, 32, 1, 0);
       },
       {"kernel_rope_tail_batch_stride", 1, 7, 1, 32, 1, 1}},
  };
  for (const auto& c : cases) {
    RecordOnly record;
    ASSERT_EQ(c.call(), 0) << c.expected << " " << last_error_text();
    const auto launches = record.take();
    ASSERT_EQ(launches.size(), 1u);
    EXPECT_EQ(geometry_of(launches[0]), c.expected);
  }
}

}  // namespace
}  // namespace parvelin::kernels
