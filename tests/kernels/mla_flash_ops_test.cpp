// Flash latent attention: decode kernels over window, compressed and selected rows with a sink
// logit, the batched 16-head kernels (and the 1- to 8-head variants launched directly), against a
// double-precision reference; launch geometry through the launch record.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>

#include "catalog_test_support.h"
#include "kernels/mla_layout.h"

namespace parvelin::kernels {

// Kernels the catalog registers but never launches; the test launches them itself.
__global__ void kernel_mla_attn_flash_heads_batch_1(float*, const float*, const float*,
                                                    const float*, int, int, int, const float*, int,
                                                    int, int, int);
__global__ void kernel_mla_attn_flash_heads_batch_2(float*, const float*, const float*,
                                                    const float*, int, int, int, const float*, int,
                                                    int, int, int);
__global__ void kernel_mla_attn_flash_heads_batch_4(float*, const float*, const float*,
                                                    const float*, int, int, int, const float*, int,
                                                    int, int, int);
__global__ void kernel_mla_attn_flash_heads_batch_8(float*, const float*, const float*,
                                                    const float*, int, int, int, const float*, int,
                                                    int, int, int);
__global__ void kernel_mla_attn_flash_indexed_heads_batch_1(float*, const float*, const float*,
                                                            const float*, const int*, int, int,
                                                            const float*, int, int, int, int, int);
__global__ void kernel_mla_attn_flash_indexed_heads_batch_2(float*, const float*, const float*,
                                                            const float*, const int*, int, int,
                                                            const float*, int, int, int, int, int);
__global__ void kernel_mla_attn_flash_indexed_heads_batch_4(float*, const float*, const float*,
                                                            const float*, const int*, int, int,
                                                            const float*, int, int, int, int, int);
__global__ void kernel_mla_attn_flash_indexed_heads_batch_8(float*, const float*, const float*,
                                                            const float*, const int*, int, int,
                                                            const float*, int, int, int, int, int);

namespace {

using namespace testing;

// One token's output over `rows` (pointers into the caller's host copies, null for padding).
void flash_reference(const float* q, const std::vector<const float*>& rows, double sink,
                     int head_dim, double* out) {
  const double scale = 1.0 / std::sqrt(double(head_dim));
  std::vector<double> scores;
  double top = sink;
  for (const float* row : rows) {
    double dot = 0;
    if (row != nullptr) {
      for (int d = 0; d < head_dim; ++d) dot += double(q[d]) * row[d];
    }
    scores.push_back(row != nullptr ? scale * dot : -INFINITY);
    top = std::max(top, scores.back());
  }
  double total = std::exp(sink - top);
  for (double& s : scores) total += (s = std::exp(s - top));
  for (int d = 0; d < head_dim; ++d) out[d] = 0;
  for (size_t r = 0; r < rows.size(); ++r) {
    if (rows[r] == nullptr) continue;
    for (int d = 0; d < head_dim; ++d) out[d] += scores[r] / total * rows[r][d];
  }
}

// The rows of the token at `position`: window rows, then compressed rows (the first `dense`
// ones, or those of `selected`).
std::vector<const float*> token_rows(const std::vector<float>& raw,
                                     const std::vector<float>& compressed, int head_dim,
                                     int position, int window, int dense,
                                     const std::vector<int>& selected) {
  std::vector<const float*> rows;
  for (int p = window_first_row(position, window); p <= position; ++p) {
    rows.push_back(&raw[size_t(p) * head_dim]);
  }
  for (int i = 0; i < dense; ++i) rows.push_back(&compressed[size_t(i) * head_dim]);
  for (int i : selected) rows.push_back(i < 0 ? nullptr : &compressed[size_t(i) * head_dim]);
  return rows;
}

TEST(MlaFlashDecode, WindowCompressedAndSelectedRowsWithSink) {
  const int heads = 3, head_dim = 40, length = 12, compressed_rows = 4;
  const auto q = random_floats(size_t(heads) * head_dim, 101);
  const auto raw = random_floats(size_t(length) * head_dim, 102);
  const auto compressed = random_floats(size_t(compressed_rows) * head_dim, 103);
  const std::vector<float> sinks = {0.5f, -1.0f, 2.5f};
  const std::vector<int> selected = {2, -1, 0};
  DeviceBuffer<float> dq(q), draw(raw), dcomp(compressed), dsinks(sinks);
  DeviceBuffer<int32_t> dsel(selected);
  const KernelCatalogHandle h = catalog_handle();
  for (int window : {0, 5}) {
    const struct {
      const char* what;
      std::function<CatalogStatus(float*)> run;
      int dense;
      std::vector<int> selected;
    } cases[] = {
        {"raw",
         [&](float* out) {
           return kernel_catalog_mla_attn_flash(h, nullptr, out, dq.get(), draw.get(), heads,
                                                length, dsinks.get(), head_dim, window);
         },
         0,
         {}},
        {"mixed dense",
         [&](float* out) {
           return kernel_catalog_mla_attn_flash_mixed_dense(
               h, nullptr, out, dq.get(), draw.get(), dcomp.get(), heads, length, compressed_rows,
               dsinks.get(), head_dim, window);
         },
         compressed_rows,
         {}},
        {"mixed indexed",
         [&](float* out) {
           return kernel_catalog_mla_attn_flash_mixed_indexed(
               h, nullptr, out, dq.get(), draw.get(), dcomp.get(), dsel.get(), heads, length,
               int(selected.size()), dsinks.get(), head_dim, window);
         },
         0, selected},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + " window " + std::to_string(window));
      DeviceBuffer<float> out(size_t(heads) * head_dim);
      ASSERT_EQ(c.run(out.get()), 0) << last_error_text();
      const auto rows =
          token_rows(raw, compressed, head_dim, length - 1, window, c.dense, c.selected);
      std::vector<double> want(size_t(heads) * head_dim);
      for (int hd = 0; hd < heads; ++hd) {
        flash_reference(&q[size_t(hd) * head_dim], rows, sinks[hd], head_dim,
                        &want[size_t(hd) * head_dim]);
      }
      EXPECT_LT(normalised_error(out.read(), want), 2e-6);
    }
  }
}

// A token deep into a long context attends to its 128-row window and the same compressed or
// selected rows as a token at position 127; every older raw row is NaN, so reading one shows. The
// output must be the short context's, bit for bit, at every length up to the largest context.
TEST(MlaFlashDecode, LongContextsAttendOnlyTheirWindowAndRunToTheFullContext) {
  const int heads = 2, head_dim = 16, window = 128, extra = 512, compressed_rows = 600;
  const auto q = random_floats(size_t(heads) * head_dim, 121);
  const auto window_rows = random_floats(size_t(window) * head_dim, 122);
  const auto compressed = random_floats(size_t(compressed_rows) * head_dim, 123);
  const auto sinks = random_floats(heads, 124);
  std::vector<int> selected(extra);
  for (int i = 0; i < extra; ++i)
    selected[size_t(i)] = i % 7 == 3 ? -1 : (i * 37) % compressed_rows;
  DeviceBuffer<float> dq(q), dcomp(compressed), dsinks(sinks);
  DeviceBuffer<int32_t> dsel(selected);
  const KernelCatalogHandle h = catalog_handle();
  const struct {
    const char* what;
    std::function<CatalogStatus(float*, const float*, int)> run;
  } forms[] = {
      {"raw",
       [&](float* out, const float* raw, int length) {
         return kernel_catalog_mla_attn_flash(h, nullptr, out, dq.get(), raw, heads, length,
                                              dsinks.get(), head_dim, window);
       }},
      {"mixed dense",
       [&](float* out, const float* raw, int length) {
         return kernel_catalog_mla_attn_flash_mixed_dense(h, nullptr, out, dq.get(), raw,
                                                          dcomp.get(), heads, length, extra,
                                                          dsinks.get(), head_dim, window);
       }},
      {"mixed indexed",
       [&](float* out, const float* raw, int length) {
         return kernel_catalog_mla_attn_flash_mixed_indexed(h, nullptr, out, dq.get(), raw,
                                                            dcomp.get(), dsel.get(), heads, length,
                                                            extra, dsinks.get(), head_dim, window);
       }},
  };
  // Rows 0 .. length - 1 with the window's rows last and NaN before them.
  const auto raw_cache = [&](int length) {
    std::vector<float> raw(size_t(length) * head_dim, NAN);
    std::copy(window_rows.begin(), window_rows.end(),
              raw.begin() + ptrdiff_t(length - window) * head_dim);
    return raw;
  };
  const DeviceBuffer<float> short_raw(raw_cache(window));
  for (const auto& form : forms) {
    SCOPED_TRACE(form.what);
    DeviceBuffer<float> short_out(size_t(heads) * head_dim);
    ASSERT_EQ(form.run(short_out.get(), short_raw.get(), window), 0) << last_error_text();
    const auto want = short_out.read();
    for (float v : want) ASSERT_TRUE(std::isfinite(v));
    for (int length : {4096, 16384, 32768, 65536}) {
      SCOPED_TRACE(length);
      const DeviceBuffer<float> raw(raw_cache(length));
      DeviceBuffer<float> out(size_t(heads) * head_dim);
      ASSERT_EQ(form.run(out.get(), raw.get(), length), 0) << last_error_text();
      ASSERT_EQ(hipGetLastError(), hipSuccess);
      EXPECT_EQ(out.read(), want);
    }
  }
}

// A prefill run: tokens at start .. start + tokens - 1, 16 heads.
struct BatchCase {
  int start, tokens, ratio, window, head_dim;
};

struct BatchData {
  static constexpr int kHeads = 16;
  BatchCase c;
  std::vector<float> q, raw, compressed, sinks;
  std::vector<int> selected;  // per token top_k entries
  int top_k = 3;

  explicit BatchData(BatchCase shape) : c(shape) {
    const int end = c.start + c.tokens;
    q = random_floats(size_t(c.tokens) * kHeads * c.head_dim, 111);
    raw = random_floats(size_t(end) * c.head_dim, 112);
    compressed = random_floats(size_t(end / 4 + 1) * c.head_dim, 113);
    sinks = random_floats(kHeads, 114);
    for (int t = 0; t < c.tokens; ++t) {
      selected.insert(selected.end(), {t % 3, -1, (t * 7) % (end / 4 + 1)});
    }
  }

  int capacity(bool indexed) const {
    const int end = c.start + c.tokens;
    return int(indexed ? flash_indexed_row_capacity(end, c.window, top_k)
                       : flash_dense_row_capacity(end, c.window, c.ratio));
  }

  std::vector<double> reference(bool indexed) const {
    std::vector<double> want(q.size());
    for (int t = 0; t < c.tokens; ++t) {
      const int position = c.start + t;
      const int dense = indexed || c.ratio == 0 ? 0 : (position + 1) / c.ratio;
      const std::vector<int> list = indexed ? std::vector<int>(selected.begin() + t * top_k,
                                                               selected.begin() + (t + 1) * top_k)
                                            : std::vector<int>{};
      const auto rows = token_rows(raw, compressed, c.head_dim, position, c.window, dense, list);
      for (int hd = 0; hd < kHeads; ++hd) {
        const size_t at = (size_t(t) * kHeads + hd) * c.head_dim;
        flash_reference(&q[at], rows, sinks[hd], c.head_dim, &want[at]);
      }
    }
    return want;
  }
};

TEST(MlaFlashBatch, SixteenHeadKernelsMatchPerTokenAttention) {
  const BatchCase cases[] = {
      {5, 6, 0, 0, 24}, {5, 6, 4, 0, 24}, {5, 6, 4, 4, 24}, {125, 6, 128, 3, 8}, {0, 9, 4, 2, 40},
  };
  for (const BatchCase& c : cases) {
    for (bool indexed : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "start " << c.start << " ratio " << c.ratio << " window "
                                        << c.window << " indexed " << indexed);
      const BatchData data(c);
      DeviceBuffer<float> dq(data.q), draw(data.raw), dcomp(data.compressed), dsinks(data.sinks),
          out(data.q.size());
      DeviceBuffer<int32_t> dsel(data.selected);
      const CatalogStatus status =
          indexed
              ? kernel_catalog_mla_attn_flash_indexed_heads_batch_16(
                    catalog_handle(), nullptr, out.get(), dq.get(), draw.get(), dcomp.get(),
                    dsel.get(), c.start, c.tokens, dsinks.get(), BatchData::kHeads, c.head_dim,
                    c.window, data.top_k, data.capacity(true))
              : kernel_catalog_mla_attn_flash_heads_batch_16(
                    catalog_handle(), nullptr, out.get(), dq.get(), draw.get(),
                    c.ratio == 0 ? nullptr : dcomp.get(), c.start, c.tokens, c.ratio, dsinks.get(),
                    BatchData::kHeads, c.head_dim, c.window, data.capacity(false));
      ASSERT_EQ(status, 0) << last_error_text();
      EXPECT_LT(normalised_error(out.read(), data.reference(indexed)), 2e-6);
    }
  }
}

TEST(MlaFlashBatch, FewerHeadsPerBlockVariantsComputeTheSame) {
  const BatchData data({3, 5, 4, 4, 16});
  using DenseKernel = void (*)(float*, const float*, const float*, const float*, int, int, int,
                               const float*, int, int, int, int);
  using IndexedKernel = void (*)(float*, const float*, const float*, const float*, const int*, int,
                                 int, const float*, int, int, int, int, int);
  const struct {
    int heads_per_block;
    DenseKernel dense;
    IndexedKernel indexed;
  } variants[] = {
      {1, kernel_mla_attn_flash_heads_batch_1, kernel_mla_attn_flash_indexed_heads_batch_1},
      {2, kernel_mla_attn_flash_heads_batch_2, kernel_mla_attn_flash_indexed_heads_batch_2},
      {4, kernel_mla_attn_flash_heads_batch_4, kernel_mla_attn_flash_indexed_heads_batch_4},
      {8, kernel_mla_attn_flash_heads_batch_8, kernel_mla_attn_flash_indexed_heads_batch_8},
  };
  const auto& c = data.c;
  for (const auto& v : variants) {
    SCOPED_TRACE(v.heads_per_block);
    DeviceBuffer<float> dq(data.q), draw(data.raw), dcomp(data.compressed), dsinks(data.sinks),
        dense_out(data.q.size()), indexed_out(data.q.size());
    DeviceBuffer<int32_t> dsel(data.selected);
    const dim3 grid(c.tokens, BatchData::kHeads / v.heads_per_block, 1);
    const int dense_cap = data.capacity(false), indexed_cap = data.capacity(true);
    hipLaunchKernelGGL(v.dense, grid, dim3(256), 4 * v.heads_per_block * (dense_cap + 1), nullptr,
                       dense_out.get(), dq.get(), draw.get(), dcomp.get(), c.start, c.tokens,
                       c.ratio, dsinks.get(), BatchData::kHeads, c.head_dim, c.window, dense_cap);
    hipLaunchKernelGGL(v.indexed, grid, dim3(256), 4 * v.heads_per_block * (indexed_cap + 1),
                       nullptr, indexed_out.get(), dq.get(), draw.get(), dcomp.get(), dsel.get(),
                       c.start, c.tokens, dsinks.get(), BatchData::kHeads, c.head_dim, c.window,
                       data.top_k, indexed_cap);
    ASSERT_EQ(hipGetLastError(), hipSuccess);
    EXPECT_LT(normalised_error(dense_out.read(), data.reference(false)), 2e-6);
    EXPECT_LT(normalised_error(indexed_out.read(), data.reference(true)), 2e-6);
  }
}

TEST(MlaFlashBatch, RowsBeyondTheCapacityGiveNaNInsteadOfOverrunningSharedMemory) {
  const BatchData data({0, 4, 0, 0, 8});
  DeviceBuffer<float> dq(data.q), draw(data.raw), dsinks(data.sinks), out(data.q.size());
  // Token 3 attends to 4 rows; a capacity of 3 serves tokens 0..2 only.
  ASSERT_EQ(kernel_catalog_mla_attn_flash_heads_batch_16(catalog_handle(), nullptr, out.get(),
                                                         dq.get(), draw.get(), nullptr, 0, 4, 0,
                                                         dsinks.get(), 16, 8, 0, 3),
            0);
  const auto got = out.read();
  const auto want = data.reference(false);
  const size_t per_token = 16 * 8;
  for (size_t i = 0; i < got.size(); ++i) {
    if (i < 3 * per_token) {
      ASSERT_NEAR(got[i], want[i], 1e-5) << i;
    } else {
      ASSERT_TRUE(std::isnan(got[i])) << i;
    }
  }
}

TEST(MlaFlashGeometry, GridAndSharedMemoryOfEveryOperation) {
  const KernelCatalogHandle h = catalog_handle();
  const struct {
    const char* what;
    std::function<CatalogStatus()> call;
    Geometry expected;
  } cases[] = {
      {"decode, window 0",
       [h] {
         return kernel_catalog_mla_attn_flash(h, nullptr, nullptr, nullptr, nullptr, 64, 1000,
                                              nullptr, 512, 0);
       },
       {"kernel_mla_attn_flash", 64, 1, 1, 256, 1, 1, 6048}},
      {"decode, window 128 sized by its window",
       [h] {
         return kernel_catalog_mla_attn_flash(h, nullptr, nullptr, nullptr, nullptr, 64, 1000,
                                              nullptr, 512, 128);
       },
       {"kernel_mla_attn_flash", 64, 1, 1, 256, 1, 1, 4 * (128 + 512)}},
      {"decode, sequence shorter than the window",
       [h] {
         return kernel_catalog_mla_attn_flash(h, nullptr, nullptr, nullptr, nullptr, 64, 100,
                                              nullptr, 512, 128);
       },
       {"kernel_mla_attn_flash", 64, 1, 1, 256, 1, 1, 4 * (100 + 512)}},
      {"mixed dense",
       [h] {
         return kernel_catalog_mla_attn_flash_mixed_dense(
             h, nullptr, nullptr, nullptr, nullptr, nullptr, 64, 1000, 250, nullptr, 512, 128);
       },
       {"kernel_mla_attn_flash_mixed_dense", 64, 1, 1, 256, 1, 1, 4 * (128 + 250 + 512)}},
      {"mixed dense, window 0",
       [h] {
         return kernel_catalog_mla_attn_flash_mixed_dense(h, nullptr, nullptr, nullptr, nullptr,
                                                          nullptr, 64, 1000, 250, nullptr, 512, 0);
       },
       {"kernel_mla_attn_flash_mixed_dense", 64, 1, 1, 256, 1, 1, 4 * (1000 + 250 + 512)}},
      {"mixed indexed",
       [h] {
         return kernel_catalog_mla_attn_flash_mixed_indexed(h, nullptr, nullptr, nullptr, nullptr,
                                                            nullptr, nullptr, 64, 1000, 512,
                                                            nullptr, 512, 128);
       },
       {"kernel_mla_attn_flash_mixed_indexed", 64, 1, 1, 256, 1, 1, 4 * (128 + 512 + 512)}},
      {"batch, ratio 0 with a null compressed cache",
       [h] {
         return kernel_catalog_mla_attn_flash_heads_batch_16(h, nullptr, nullptr, nullptr, nullptr,
                                                             nullptr, 0, 2048, 0, nullptr, 64, 512,
                                                             128, 640);
       },
       {"kernel_mla_attn_flash_heads_batch_16", 2048, 4, 1, 256, 1, 1, 41024}},
      {"indexed batch",
       [h] {
         return kernel_catalog_mla_attn_flash_indexed_heads_batch_16(
             h, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, 2048, nullptr, 64, 512,
             128, 512, 640);
       },
       {"kernel_mla_attn_flash_indexed_heads_batch_16", 2048, 4, 1, 256, 1, 1, 41024}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RecordOnly record;
    ASSERT_EQ(c.call(), 0) << last_error_text();
    const auto launches = record.take();
    ASSERT_EQ(launches.size(), 1u);
    EXPECT_EQ(geometry_of(launches[0]), c.expected);
  }
}

}  // namespace
}  // namespace parvelin::kernels
