// Absorbed latent attention: the fused decode kernels, the batched cores with their four-heads
// and one-head kernels, and the absorption projection, against a double-precision reference;
// kernel choice and launch geometry through the launch record.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "catalog_test_support.h"

namespace parvelin::kernels {
namespace {

using namespace testing;

struct MlaShape {
  int heads, nope, rope, query_head, latent, value_head;
  int width() const { return latent + rope; }
};

// The latent softmax sum of one head over `rows` (negative rows skipped), given its absorbed
// query and rotary query part.
std::vector<double> latent_attention(const MlaShape& s, const std::vector<double>& absorbed,
                                     const float* q_rope, const std::vector<float>& cache,
                                     const std::vector<int>& rows, double scale) {
  std::vector<double> scores;
  double top = -INFINITY;
  for (int row : rows) {
    double dot = 0;
    if (row >= 0) {
      const float* r = &cache[size_t(row) * s.width()];
      for (int c = 0; c < s.latent; ++c) dot += absorbed[c] * r[c];
      for (int i = 0; i < s.rope; ++i) dot += double(q_rope[i]) * r[s.latent + i];
    }
    scores.push_back(row >= 0 ? scale * dot : -INFINITY);
    top = std::max(top, scores.back());
  }
  double total = 0;
  for (double& sc : scores) total += (sc = std::exp(sc - top));
  std::vector<double> latent(s.latent, 0.0);
  for (size_t j = 0; j < rows.size(); ++j) {
    if (rows[j] < 0) continue;
    for (int c = 0; c < s.latent; ++c) {
      latent[c] += scores[j] / total * cache[size_t(rows[j]) * s.width() + c];
    }
  }
  return latent;
}

std::vector<double> absorb(const float* q_nope, const float* weights, int in_dim, int out_dim) {
  std::vector<double> out(out_dim, 0.0);
  for (int k = 0; k < in_dim; ++k) {
    for (int o = 0; o < out_dim; ++o)
      out[o] += double(q_nope[k]) * weights[size_t(k) * out_dim + o];
  }
  return out;
}

std::vector<double> fused_reference(const MlaShape& s, const std::vector<float>& q,
                                    const std::vector<float>& wk, const std::vector<float>& wv,
                                    const std::vector<float>& cache, const std::vector<int>& rows,
                                    double scale) {
  std::vector<double> out;
  for (int h = 0; h < s.heads; ++h) {
    const float* qh = &q[size_t(h) * s.query_head];
    const auto a = absorb(qh, &wk[size_t(h) * s.nope * s.latent], s.nope, s.latent);
    const auto l = latent_attention(s, a, qh + s.nope, cache, rows, scale);
    const float* wvh = &wv[size_t(h) * s.latent * s.value_head];
    for (int v = 0; v < s.value_head; ++v) {
      double acc = 0;
      for (int c = 0; c < s.latent; ++c) acc += l[c] * wvh[size_t(c) * s.value_head + v];
      out.push_back(acc);
    }
  }
  return out;
}

std::vector<int> first_rows(int count) {
  std::vector<int> rows(count);
  for (int j = 0; j < count; ++j) rows[j] = j;
  return rows;
}

TEST(MlaAbsorbedDecode, FusedKernelsMatchAbsorbedAttention) {
  // 300 positions: the kernel without kept scores walks two chunks of 256.
  const MlaShape s{3, 40, 8, 52, 72, 20};
  const int positions = 300;
  const auto q = random_floats(size_t(s.heads) * s.query_head, 71);
  const auto wk = random_floats(size_t(s.heads) * s.nope * s.latent, 72, -0.3f, 0.3f);
  const auto wv = random_floats(size_t(s.heads) * s.latent * s.value_head, 73);
  auto cache = random_floats(size_t(positions) * s.width(), 74);
  // Larger rows in the second chunk put the maximum score there, so the running sum and latent
  // must be rescaled.
  for (size_t i = size_t(256) * s.width(); i < cache.size(); ++i) cache[i] *= 3.0f;
  const std::vector<int> selected = {5, 299, -1, 17, 17, 120, 0};
  DeviceBuffer<float> dq(q), dwk(wk), dwv(wv), dcache(cache);
  DeviceBuffer<int32_t> dsel(selected);
  const float scale = 0.07f;
  const KernelCatalogHandle h = catalog_handle();
  const struct {
    const char* what;
    std::function<CatalogStatus(float*)> run;
    std::vector<int> rows;
  } cases[] = {
      {"chunked",
       [&](float* out) {
         return kernel_catalog_mla_attn_absorbed(
             h, nullptr, dq.get(), dwk.get(), dwv.get(), dcache.get(), out, s.heads, s.nope, s.rope,
             s.query_head, s.latent, s.value_head, positions, 0, scale);
       },
       first_rows(positions)},
      {"chunked with diagnostics",
       [&](float* out) {
         return kernel_catalog_mla_attn_absorbed(h, nullptr, dq.get(), dwk.get(), dwv.get(),
                                                 dcache.get(), out, s.heads, s.nope, s.rope,
                                                 s.query_head, s.latent, s.value_head, 7, 1, scale);
       },
       first_rows(7)},
      {"fast",
       [&](float* out) {
         return kernel_catalog_mla_attn_absorbed_fast(
             h, nullptr, dq.get(), dwk.get(), dwv.get(), dcache.get(), out, s.heads, s.nope, s.rope,
             s.query_head, s.latent, s.value_head, positions, scale);
       },
       first_rows(positions)},
      {"indexed, padding entry skipped",
       [&](float* out) {
         return kernel_catalog_mla_attn_absorbed_indexed(
             h, nullptr, dq.get(), dwk.get(), dwv.get(), dcache.get(), dsel.get(), out, s.heads,
             s.nope, s.rope, s.query_head, s.latent, s.value_head, positions, int(selected.size()),
             0, scale);
       },
       selected},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DeviceBuffer<float> out(size_t(s.heads) * s.value_head);
    ASSERT_EQ(c.run(out.get()), 0) << last_error_text();
    EXPECT_LT(normalised_error(out.read(), fused_reference(s, q, wk, wv, cache, c.rows, scale)),
              2e-5);
  }
}

// Absorbed rows after a batched core: per token the latent sum over rows 0..P (dense) or over
// the token's list.
std::vector<double> core_reference(const MlaShape& s, int tokens, int start,
                                   const std::vector<float>& q, const std::vector<float>& absorbed,
                                   const std::vector<float>& cache, const std::vector<int>* lists,
                                   int selection, double scale) {
  std::vector<double> out;
  for (int t = 0; t < tokens; ++t) {
    std::vector<int> rows = first_rows(start + t + 1);
    if (lists != nullptr) {
      rows.assign(lists->begin() + size_t(t) * selection,
                  lists->begin() + size_t(t + 1) * selection);
    }
    for (int h = 0; h < s.heads; ++h) {
      const size_t pair = size_t(t) * s.heads + h;
      const std::vector<double> a(absorbed.begin() + pair * s.latent,
                                  absorbed.begin() + (pair + 1) * s.latent);
      const auto l = latent_attention(s, a, &q[pair * s.query_head + s.nope], cache, rows, scale);
      out.insert(out.end(), l.begin(), l.end());
    }
  }
  return out;
}

TEST(MlaAbsorbedCoreBatch, BothKernelsOfBothOperationsMatchPerTokenAttention) {
  const struct {
    const char* kernel;
    MlaShape shape;
    bool indexed;
  } cases[] = {
      {"kernel_glm_mla_heads_batch_4", {4, 16, 8, 24, 40, 1}, false},
      {"kernel_mla_attn_absorbed_core_batch", {3, 16, 8, 24, 40, 1}, false},
      {"kernel_mla_attn_absorbed_core_batch", {4, 16, 6, 24, 40, 1}, false},  // width 46
      {"kernel_glm_mla_indexed_heads_batch_4", {4, 16, 8, 24, 40, 1}, true},
      {"kernel_mla_attn_absorbed_indexed_core_batch", {5, 16, 8, 26, 40, 1}, true},
  };
  const int tokens = 5, start = 6, selection = 4;
  const std::vector<int> lists = {0, 3, 6, -1, 7, 7, 1, 2, 8, 0, 5, 4, 9, 10, 2, 3, 1, -1, 10, 6};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kernel);
    const MlaShape& s = c.shape;
    const auto q = random_floats(size_t(tokens) * s.heads * s.query_head, 81);
    const auto absorbed = random_floats(size_t(tokens) * s.heads * s.latent, 82);
    const auto cache = random_floats(size_t(start + tokens) * s.width(), 83);
    DeviceBuffer<float> dq(q), dabs(absorbed), dcache(cache);
    DeviceBuffer<int32_t> dlists(lists);
    const float scale = 0.11f;
    emu::reset();
    emu::set_record_mode(emu::RecordMode::RecordAndRun);
    const CatalogStatus status =
        c.indexed
            ? kernel_catalog_mla_attn_absorbed_indexed_core_batch(
                  catalog_handle(), nullptr, dq.get(), dabs.get(), dcache.get(), dlists.get(),
                  s.heads, s.rope, s.query_head, s.nope, s.latent, tokens, start, selection, scale)
            : kernel_catalog_mla_attn_absorbed_core_batch(
                  catalog_handle(), nullptr, dq.get(), dabs.get(), dcache.get(), s.heads, s.rope,
                  s.query_head, s.nope, s.latent, tokens, start, scale);
    ASSERT_EQ(status, 0) << last_error_text();
    const auto launches = emu::take_launch_records();
    emu::reset();
    ASSERT_EQ(launches.size(), 1u);
    EXPECT_EQ(launches[0].kernel, c.kernel);
    const auto want = core_reference(s, tokens, start, q, absorbed, cache,
                                     c.indexed ? &lists : nullptr, selection, scale);
    EXPECT_LT(normalised_error(dabs.read(), want), 2e-6);
  }
}

TEST(MlaAbsorb, ProjectsEveryTokenAndHeadSliceForOneAndManyTokens) {
  const int heads = 3, stride = 50, offset = 7, in_dim = 40, out_dim = 300;
  for (int tokens : {1, 9}) {
    SCOPED_TRACE(tokens);
    const auto w = random_floats(size_t(heads) * in_dim * out_dim, 91);
    const auto x = random_floats(size_t(tokens) * heads * stride, 92);
    DeviceBuffer<float> dw(w), dx(x), out(size_t(tokens) * heads * out_dim);
    ASSERT_EQ(
        kernel_catalog_mla_absorb_batch_8(catalog_handle(), nullptr, dw.get(), dx.get(), out.get(),
                                          heads, stride, offset, in_dim, out_dim, tokens),
        0)
        << last_error_text();
    std::vector<double> want;
    for (int t = 0; t < tokens; ++t) {
      for (int h = 0; h < heads; ++h) {
        const auto o = absorb(&x[(size_t(t) * heads + h) * stride + offset],
                              &w[size_t(h) * in_dim * out_dim], in_dim, out_dim);
        want.insert(want.end(), o.begin(), o.end());
      }
    }
    EXPECT_LT(normalised_error(out.read(), want), 1e-6);
  }
}

TEST(MlaAbsorbedGeometry, KernelChoiceGridAndSharedMemory) {
  const KernelCatalogHandle h = catalog_handle();
  auto core = [h](int heads, int rope, int latent, int tokens, int start) {
    return [=] {
      return kernel_catalog_mla_attn_absorbed_core_batch(h, nullptr, nullptr, nullptr, nullptr,
                                                         heads, rope, 256, 192, latent, tokens,
                                                         start, 1.0f);
    };
  };
  auto indexed_core = [h](int heads, int latent, int selection) {
    return [=] {
      return kernel_catalog_mla_attn_absorbed_indexed_core_batch(
          h, nullptr, nullptr, nullptr, nullptr, nullptr, heads, 64, 256, 192, latent, 16, 0,
          selection, 1.0f);
    };
  };
  auto absorb_call = [h](int tokens) {
    return [=] {
      return kernel_catalog_mla_absorb_batch_8(h, nullptr, nullptr, nullptr, nullptr, 64, 256, 0,
                                               192, 512, tokens);
    };
  };
  const struct {
    const char* what;
    std::function<CatalogStatus()> call;
    Geometry expected;
  } cases[] = {
      {"n 2624: four heads",
       core(64, 64, 512, 2048, 0),
       {"kernel_glm_mla_heads_batch_4", 2048, 16, 1, 256, 1, 1, 42000}},
      {"n 3840: one head",
       core(64, 64, 512, 264, 3000),
       {"kernel_mla_attn_absorbed_core_batch", 64, 264, 1, 256, 1, 1, 16384}},
      {"n 3839: still four heads",
       core(64, 64, 512, 263, 3000),
       {"kernel_glm_mla_heads_batch_4", 263, 16, 1, 256, 1, 1, 61440}},
      {"62 heads",
       core(62, 64, 512, 8, 0),
       {"kernel_mla_attn_absorbed_core_batch", 62, 8, 1, 256, 1, 1, 4 * 584 + 1024}},
      {"row width 578",
       core(64, 64, 514, 8, 0),
       {"kernel_mla_attn_absorbed_core_batch", 64, 8, 1, 256, 1, 1, 4 * 586 + 1024}},
      {"indexed four heads",
       indexed_core(64, 512, 2048),
       {"kernel_glm_mla_indexed_heads_batch_4", 16, 16, 1, 256, 1, 1, 16 * 2625}},
      {"indexed one head",
       indexed_core(64, 512, 3264),
       {"kernel_mla_attn_absorbed_indexed_core_batch", 64, 16, 1, 256, 1, 1, 4 * 3840 + 1024}},
      {"absorb one token", absorb_call(1), {"kernel_mla_absorb_one", 2, 64, 1, 256, 1, 1, 0}},
      {"absorb 9 tokens", absorb_call(9), {"kernel_mla_absorb_batch_8", 2, 2, 64, 256, 1, 1, 0}},
      {"fused",
       [h] {
         return kernel_catalog_mla_attn_absorbed(h, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                 nullptr, 64, 192, 64, 256, 512, 256, 1000, 0,
                                                 1.0f);
       },
       {"kernel_mla_attn_absorbed", 64, 1, 1, 256, 1, 1, 4 * (192 + 64 + 1024 + 256)}},
      {"fused fast",
       [h] {
         return kernel_catalog_mla_attn_absorbed_fast(h, nullptr, nullptr, nullptr, nullptr,
                                                      nullptr, nullptr, 64, 192, 64, 256, 512, 256,
                                                      1000, 1.0f);
       },
       {"kernel_mla_attn_absorbed_fast", 64, 1, 1, 256, 1, 1, 4 * (192 + 64 + 1024 + 1000 + 256)}},
      {"fused indexed",
       [h] {
         return kernel_catalog_mla_attn_absorbed_indexed(h, nullptr, nullptr, nullptr, nullptr,
                                                         nullptr, nullptr, nullptr, 64, 192, 64,
                                                         256, 512, 256, 1000, 300, 0, 1.0f);
       },
       {"kernel_mla_attn_absorbed_indexed", 64, 1, 1, 256, 1, 1,
        4 * (192 + 64 + 1024 + 300 + 256)}},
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
