// Staged absorbed attention: the five stages chained on one stream against a double-precision
// absorbed attention with the dequantised Q8_0 weights, the score matrix's unused columns left
// alone, and the launch geometry of each stage.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>

#include "catalog_test_support.h"
#include "gpu/float16_bits.h"

namespace parvelin::kernels {
namespace {

using namespace testing;

// Q8_0 rows of `length` values each (34 bytes per 32 values) and their dequantised values.
struct Q8Rows {
  std::vector<uint8_t> bytes;
  std::vector<double> values;
};

Q8Rows make_q8_rows(int rows, int length, uint32_t seed) {
  Q8Rows out;
  const auto scales = random_floats(size_t(rows) * length / 32, seed, 0.001f, 0.02f);
  const auto quants = random_floats(size_t(rows) * length, seed + 1, -127.0f, 127.0f);
  for (size_t b = 0; b < scales.size(); ++b) {
    const uint16_t bits = float16::float_to_half_bits(scales[b]);
    const double scale = float16::half_bits_to_float(bits);
    out.bytes.push_back(uint8_t(bits & 0xff));
    out.bytes.push_back(uint8_t(bits >> 8));
    for (int i = 0; i < 32; ++i) {
      const int8_t q = int8_t(std::lround(quants[b * 32 + i]));
      out.bytes.push_back(uint8_t(q));
      out.values.push_back(scale * q);
    }
  }
  return out;
}

struct StagedShape {
  int heads, nope, rope, query_head, latent, value_head, positions, context;
};

// Output of the whole absorbed attention with staged (transposed) weight rows.
std::vector<double> staged_reference(const StagedShape& s, const std::vector<float>& q,
                                     const Q8Rows& key, const Q8Rows& value,
                                     const std::vector<float>& cache, double scale) {
  const int width = s.latent + s.rope;
  std::vector<double> out;
  for (int h = 0; h < s.heads; ++h) {
    const float* qh = &q[size_t(h) * s.query_head];
    std::vector<double> a(s.latent, 0.0), scores(s.positions), latent(s.latent, 0.0);
    for (int c = 0; c < s.latent; ++c) {
      const double* w = &key.values[(size_t(h) * s.latent + c) * s.nope];
      for (int d = 0; d < s.nope; ++d) a[c] += double(qh[d]) * w[d];
    }
    double top = -INFINITY, total = 0;
    for (int j = 0; j < s.positions; ++j) {
      double dot = 0;
      for (int c = 0; c < s.latent; ++c) dot += a[c] * cache[size_t(j) * width + c];
      for (int r = 0; r < s.rope; ++r) {
        dot += double(qh[s.nope + r]) * cache[size_t(j) * width + s.latent + r];
      }
      top = std::max(top, scores[j] = scale * dot);
    }
    for (double& sc : scores) total += (sc = std::exp(sc - top));
    for (int j = 0; j < s.positions; ++j) {
      for (int c = 0; c < s.latent; ++c) {
        latent[c] += scores[j] / total * cache[size_t(j) * width + c];
      }
    }
    for (int v = 0; v < s.value_head; ++v) {
      const double* w = &value.values[(size_t(h) * s.value_head + v) * s.latent];
      double acc = 0;
      for (int c = 0; c < s.latent; ++c) acc += latent[c] * w[c];
      out.push_back(acc);
    }
  }
  return out;
}

TEST(MlaStaged, FiveStagesComputeAbsorbedAttentionWithQ8Weights) {
  const StagedShape cases[] = {
      {3, 64, 8, 80, 64, 20, 10, 16},
      {2, 32, 4, 40, 32, 8, 300, 300},  // the softmax block strides over 300 columns
      {2, 32, 4, 36, 32, 8, 1, 1},      // one position: weight 1, latent sum = row 0
  };
  const KernelCatalogHandle h = catalog_handle();
  for (const StagedShape& s : cases) {
    SCOPED_TRACE(::testing::Message() << s.positions << " positions of " << s.context);
    const auto q = random_floats(size_t(s.heads) * s.query_head, 121);
    const auto cache = random_floats(size_t(s.positions) * (s.latent + s.rope), 122);
    const Q8Rows key = make_q8_rows(s.heads * s.latent, s.nope, 123);
    const Q8Rows value = make_q8_rows(s.heads * s.value_head, s.latent, 125);
    const float scale = 0.05f;
    const float sentinel = -12345.0f;
    DeviceBuffer<float> dq(q), dcache(cache), absorbed(size_t(s.heads) * s.latent),
        scores(std::vector<float>(size_t(s.heads) * s.context, sentinel)),
        latent(size_t(s.heads) * s.latent), out(size_t(s.heads) * s.value_head);
    DeviceBuffer<uint8_t> dkey(key.bytes), dvalue(value.bytes);
    ASSERT_EQ(kernel_catalog_mla_qabsorb_staged(h, nullptr, dkey.get(), dq.get(), absorbed.get(),
                                                s.heads, s.latent, s.query_head, s.nope),
              0)
        << last_error_text();
    ASSERT_EQ(kernel_catalog_mla_scores_staged(h, nullptr, absorbed.get(), dq.get(), dcache.get(),
                                               scores.get(), s.heads, s.latent, s.rope,
                                               s.query_head, s.nope, s.positions, s.context, scale),
              0)
        << last_error_text();
    ASSERT_EQ(kernel_catalog_mla_softmax_staged(h, nullptr, scores.get(), s.heads, s.positions,
                                                s.context),
              0);
    ASSERT_EQ(kernel_catalog_mla_olat_staged(h, nullptr, scores.get(), dcache.get(), latent.get(),
                                             s.heads, s.latent, s.rope, s.positions, s.context),
              0);
    ASSERT_EQ(kernel_catalog_mla_vabsorb_staged(h, nullptr, dvalue.get(), latent.get(), out.get(),
                                                s.heads, s.latent, s.value_head),
              0);
    EXPECT_LT(normalised_error(out.read(), staged_reference(s, q, key, value, cache, scale)), 2e-5);
    const auto weights = scores.read();
    for (int hd = 0; hd < s.heads; ++hd) {
      double total = 0;
      for (int j = 0; j < s.context; ++j) {
        const float w = weights[size_t(hd) * s.context + j];
        if (j < s.positions) {
          total += w;
        } else {
          ASSERT_EQ(w, sentinel) << "column " << j << " beyond the positions was written";
        }
      }
      EXPECT_NEAR(total, 1.0, 1e-5);
    }
    if (s.positions == 1) {
      const auto sums = latent.read();
      for (int c = 0; c < s.latent; ++c) EXPECT_FLOAT_EQ(sums[c], cache[c]);
    }
  }
}

TEST(MlaStaged, EachStageLaunchesOneThreadPerOutputValue) {
  const KernelCatalogHandle h = catalog_handle();
  const struct {
    std::function<CatalogStatus()> call;
    Geometry expected;
  } cases[] = {
      {[h] {
         return kernel_catalog_mla_qabsorb_staged(h, nullptr, nullptr, nullptr, nullptr, 64, 512,
                                                  256, 192);
       },
       {"kernel_mla_qabsorb_staged", 128, 1, 1, 256, 1, 1}},
      {[h] {
         return kernel_catalog_mla_scores_staged(h, nullptr, nullptr, nullptr, nullptr, nullptr, 64,
                                                 512, 64, 256, 192, 1000, 4096, 0.1f);
       },
       {"kernel_mla_scores_staged", 250, 1, 1, 256, 1, 1}},
      {[h] { return kernel_catalog_mla_softmax_staged(h, nullptr, nullptr, 64, 1000, 4096); },
       {"kernel_mla_softmax_staged", 64, 1, 1, 256, 1, 1}},
      {[h] {
         return kernel_catalog_mla_olat_staged(h, nullptr, nullptr, nullptr, nullptr, 64, 512, 64,
                                               1000, 4096);
       },
       {"kernel_mla_olat_staged", 128, 1, 1, 256, 1, 1}},
      {[h] {
         return kernel_catalog_mla_vabsorb_staged(h, nullptr, nullptr, nullptr, nullptr, 64, 512,
                                                  200);
       },
       {"kernel_mla_vabsorb_staged", 50, 1, 1, 256, 1, 1}},
      {[h] {
         return kernel_catalog_mla_scores_staged(h, nullptr, nullptr, nullptr, nullptr, nullptr, 64,
                                                 512, 64, 256, 192, 40000000, 40000000, 0.1f);
       },
       {"kernel_mla_scores_staged", 10000000, 1, 1, 256, 1, 1}},  // 2.56e9 scores: 64-bit product
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected.kernel);
    RecordOnly record;
    ASSERT_EQ(c.call(), 0) << last_error_text();
    const auto launches = record.take();
    ASSERT_EQ(launches.size(), 1u);
    EXPECT_EQ(geometry_of(launches[0]), c.expected);
  }
}

}  // namespace
}  // namespace parvelin::kernels
