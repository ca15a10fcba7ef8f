// Grouped-query attention and KV-cache writes: kernel choice by the device's wave size, launch
// geometry, and results against a double-precision softmax attention.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>

#include "catalog_test_support.h"

namespace parvelin::kernels {
namespace {

using namespace testing;

// Cache positions before the batch (position), query rows in the batch (tokens) and cache capacity
// in positions (context); q is laid out [tokens][query_heads][head_dim] and k and v as
// [context][kv_heads][head_dim].
struct AttentionShape {
  int query_heads, kv_heads, head_dim, position, tokens, context;
};

// Causal grouped-query attention in double precision: token t attends to cache rows 0 through
// position + t inclusive. For shape {16, 2, 256, 5, 2, 8}, token 1 sees rows 0..6, which is seven
// of the eight context rows.
std::vector<double> attention_reference(const AttentionShape& s, const std::vector<float>& q,
                                        const std::vector<float>& k, const std::vector<float>& v,
                                        double scale) {
  // Query heads share key/value heads in runs of `group`; every case here has query_heads
  // divisible by kv_heads. For example, 16 / 2 gives 8, so head 9 reads key/value head 1.
  const int group = s.query_heads / s.kv_heads;
  // Has q's size and layout and starts at zero, because the value loop accumulates into it.
  std::vector<double> out(q.size());
  for (int t = 0; t < s.tokens; ++t) {
    for (int h = 0; h < s.query_heads; ++h) {
      const size_t q_at = (size_t(t) * s.query_heads + h) * s.head_dim;
      const int kv = h / group;
      std::vector<double> scores;
      for (int j = 0; j <= s.position + t; ++j) {
        const size_t at = (size_t(j) * s.kv_heads + kv) * s.head_dim;
        double dot = 0;
        for (int d = 0; d < s.head_dim; ++d) dot += double(q[q_at + d]) * k[at + d];
        scores.push_back(scale * dot);
      }
      // Subtracting the largest score keeps exp from overflowing and leaves the softmax unchanged.
      const double top = *std::max_element(scores.begin(), scores.end());
      double total = 0;
      // Replaces each score by its exponential and adds it to the normaliser in the same pass.
      for (double& sc : scores) total += (sc = std::exp(sc - top));
      for (int j = 0; j <= s.position + t; ++j) {
        const size_t at = (size_t(j) * s.kv_heads + kv) * s.head_dim;
        for (int d = 0; d < s.head_dim; ++d) out[q_at + d] += scores[j] / total * v[at + d];
      }
    }
  }
  return out;
}

// Configures the emulated device's reported wave size for the scope.
class WarpSize {
 public:
  // The reset runs first, so only the wave size differs from the emulator's default device; the
  // destructor resets again so later tests see the default.
  explicit WarpSize(int warp_size) {
    emu::reset();
    emu::DeviceConfig config = emu::device_config();
    config.warp_size = warp_size;
    emu::configure_device(config);
  }
  ~WarpSize() { emu::reset(); }
};

// Passes a null stream and the fixed catalog handle, and unpacks the shape in the entry's argument
// order.
CatalogStatus run_gqa(const AttentionShape& s, float* out, const float* q, const float* k,
                      const float* v, float scale) {
  return kernel_catalog_gqa_attention(catalog_handle(), nullptr, out, q, k, v, s.query_heads,
                                      s.kv_heads, s.head_dim, s.position, s.tokens, s.context,
                                      scale);
}

// The grouped wave32 kernel is expected only for wave size 32, group 8 and head_dim 256; the same
// shape at wave 64, head_dim 128 and group 1 all expect the generic kernel.
TEST(GqaAttention, BothKernelsMatchSoftmaxAttention) {
  const struct {
    AttentionShape shape;
    int warp_size;
    const char* kernel;
  } cases[] = {
      {{16, 2, 256, 5, 2, 8}, 32, "kernel_gqa_attention_grouped_wave32_d256"},
      {{16, 2, 256, 5, 2, 8}, 64, "kernel_gqa_attention"},
      {{16, 2, 128, 0, 1, 4}, 32, "kernel_gqa_attention"},
      {{4, 4, 96, 9, 3, 12}, 32, "kernel_gqa_attention"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kernel);
    const AttentionShape& s = c.shape;
    WarpSize warp(c.warp_size);
    // Set after the reset in WarpSize's constructor; launches are both run and recorded, so the
    // output and the chosen kernel are checked together.
    emu::set_record_mode(emu::RecordMode::RecordAndRun);
    const size_t q_size = size_t(s.tokens) * s.query_heads * s.head_dim;
    const size_t cache_size = size_t(s.context) * s.kv_heads * s.head_dim;
    const auto q = random_floats(q_size, 61), k = random_floats(cache_size, 62),
               v = random_floats(cache_size, 63);
    DeviceBuffer<float> dq(q), dk(k), dv(v), out(q_size);
    // Works out to 1/sqrt(head_dim), which is 1/16 for head_dim 256.
    const float scale = 1.0f / std::sqrt(float(s.head_dim));
    ASSERT_EQ(run_gqa(s, out.get(), dq.get(), dk.get(), dv.get(), scale), 0) << last_error_text();
    // The error is measured relative to the reference's largest magnitude.
    EXPECT_LT(normalised_error(out.read(), attention_reference(s, q, k, v, scale)), 2e-6);
    const auto launches = emu::take_launch_records();
    ASSERT_EQ(launches.size(), 1u);
    EXPECT_EQ(launches[0].kernel, c.kernel);
  }
}

// Expected geometry is given as kernel, grid x/y/z and block x/y/z. The grouped kernel uses grid
// (kv_heads, tokens) and block (32, group), one 32-lane row per query head of a group. The generic
// kernel uses grid (query_heads, tokens) with 256 threads. Group 32 still gets the grouped kernel
// (a 32 by 32 block), while group 33 falls back. When the attribute query fails, the call still
// succeeds with the generic kernel.
TEST(GqaAttention, KernelChoiceFollowsWaveSizeGroupSizeAndHeadDimension) {
  const struct {
    const char* what;
    AttentionShape shape;
    int warp_size;
    bool attribute_fails;
    Geometry expected;
  } cases[] = {
      {"wave32 group 8",
       {16, 2, 256, 0, 3, 8},
       32,
       false,
       {"kernel_gqa_attention_grouped_wave32_d256", 2, 3, 1, 32, 8, 1}},
      {"wave64", {16, 2, 256, 0, 3, 8}, 64, false, {"kernel_gqa_attention", 16, 3, 1, 256, 1, 1}},
      {"query fails",
       {16, 2, 256, 0, 3, 8},
       32,
       true,
       {"kernel_gqa_attention", 16, 3, 1, 256, 1, 1}},
      {"group 1", {8, 8, 256, 0, 1, 8}, 32, false, {"kernel_gqa_attention", 8, 1, 1, 256, 1, 1}},
      {"group 32",
       {32, 1, 256, 0, 1, 8},
       32,
       false,
       {"kernel_gqa_attention_grouped_wave32_d256", 1, 1, 1, 32, 32, 1}},
      {"group 33", {33, 1, 256, 0, 1, 8}, 32, false, {"kernel_gqa_attention", 33, 1, 1, 256, 1, 1}},
      {"head dim 128",
       {16, 2, 128, 0, 1, 8},
       32,
       false,
       {"kernel_gqa_attention", 16, 1, 1, 256, 1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WarpSize warp(c.warp_size);
    // Launches are recorded but not run, so null buffers are acceptable.
    emu::set_record_mode(emu::RecordMode::RecordOnly);
    // Injected after the reset, so the failure holds for this case's call.
    if (c.attribute_fails) emu::inject_failure("hipDeviceGetAttribute", hipErrorInvalidDevice);
    ASSERT_EQ(run_gqa(c.shape, nullptr, nullptr, nullptr, nullptr, 0.0625f), 0)
        << last_error_text();
    const auto launches = emu::take_launch_records();
    ASSERT_EQ(launches.size(), 1u);
    EXPECT_EQ(geometry_of(launches[0]), c.expected);
  }
}

// The memcpy moves the raw 16 bits into a __half without type-punning through pointers.
float half_bits_to_float(uint16_t bits) {
  __half h;
  std::memcpy(&h, &bits, sizeof bits);
  return __half2float(h);
}

// Rows for 5 tokens starting at position 10 land at positions 10..14 of a 16-position cache, and
// all other positions must keep their fill. The single-row write copies src's first row to
// position 3. The last argument picks the cache type: 1 for f32 and 0 for f16.
TEST(KvWrites, RowsLandAtTheirPositionsInF32AndF16Caches) {
  const KernelCatalogHandle h = catalog_handle();
  const int width = 300, context = 16, start = 10, tokens = 5;
  const auto rows = random_floats(size_t(width) * tokens, 64);
  const std::vector<float> blank(size_t(width) * context, -7.0f);

  DeviceBuffer<float> one(blank), batch(blank), f32(blank), src(rows);
  // The f16 cache is filled with the bit pattern 0xFFFF, so an untouched element can be recognised
  // by its bits.
  DeviceBuffer<uint16_t> f16(std::vector<uint16_t>(size_t(width) * context, 0xFFFF));
  ASSERT_EQ(kernel_catalog_kv_cache_write(h, nullptr, one.get(), src.get(), 3, width), 0);
  ASSERT_EQ(
      kernel_catalog_kv_cache_write_batch(h, nullptr, batch.get(), src.get(), start, tokens, width),
      0);
  ASSERT_EQ(kernel_catalog_kv_write_batch(h, nullptr, f32.get(), src.get(), start, tokens, context,
                                          width, 1),
            0);
  ASSERT_EQ(kernel_catalog_kv_write_batch(h, nullptr, f16.get(), src.get(), start, tokens, context,
                                          width, 0),
            0);

  const auto got_one = one.read(), got_batch = batch.read(), got_f32 = f32.read();
  const auto got_f16 = f16.read();
  for (int p = 0; p < context; ++p) {
    for (int i = 0; i < width; ++i) {
      const size_t at = size_t(p) * width + i;
      const bool written = p >= start && p < start + tokens;
      const float want = written ? rows[size_t(p - start) * width + i] : -7.0f;
      ASSERT_EQ(got_batch[at], want) << p << "," << i;
      ASSERT_EQ(got_f32[at], want) << p << "," << i;
      ASSERT_EQ(got_one[at], p == 3 ? rows[i] : -7.0f) << p << "," << i;
      if (written) {
        // Expects exactly the value that one float-to-half rounding of the source gives.
        ASSERT_EQ(half_bits_to_float(got_f16[at]), __half2float(__float2half(want)));
      } else {
        ASSERT_EQ(got_f16[at], 0xFFFF) << "an f16 write strayed to position " << p;
      }
    }
  }
}

// Grid x is the row width rounded up to 256-thread blocks (512 gives 2, 576 gives 3, 300 gives 2),
// and grid y is the token count for the batch writes.
TEST(KvWrites, GeometryPicksTheKernelByCacheType) {
  const KernelCatalogHandle h = catalog_handle();
  const struct {
    std::function<CatalogStatus()> call;
    Geometry expected;
  } cases[] = {
      {[&] { return kernel_catalog_kv_cache_write(h, nullptr, nullptr, nullptr, 7, 512); },
       {"kernel_kv_cache_write", 2, 1, 1, 256, 1, 1}},
      {[&] { return kernel_catalog_kv_cache_write_batch(h, nullptr, nullptr, nullptr, 0, 9, 576); },
       {"kernel_kv_cache_write_batch", 3, 9, 1, 256, 1, 1}},
      {[&] {
         return kernel_catalog_kv_write_batch(h, nullptr, nullptr, nullptr, 10, 5, 15, 300, 0);
       },
       {"kernel_kv_write_batch", 2, 5, 1, 256, 1, 1}},
      {[&] {
         return kernel_catalog_kv_write_batch(h, nullptr, nullptr, nullptr, 10, 5, 15, 300, 1);
       },
       {"kernel_kv_write_batch_f32", 2, 5, 1, 256, 1, 1}},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh reset and record-only mode, so the records hold only this call and
    // the null buffers are never touched.
    RecordOnly record;
    ASSERT_EQ(c.call(), 0) << c.expected;
    const auto launches = record.take();
    ASSERT_EQ(launches.size(), 1u);
    EXPECT_EQ(geometry_of(launches[0]), c.expected);
  }
}

}  // namespace
}  // namespace parvelin::kernels
