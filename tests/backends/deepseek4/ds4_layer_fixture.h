// A DeepSeek-4 tiny image loaded onto the emulated device for checks of single layers: each layer
// fed the embedding streams of its tokens, through the decode layer token by token or the batched
// prefill layer, and the caches it leaves read back, snapshotted and restored.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "backends/deepseek4/decode_step.h"
#include "backends/deepseek4/ds4_fixture.h"
#include "backends/deepseek4/gpu/ds4_device_state.h"
#include "backends/deepseek4/gpu/ds4_prefill_gpu.h"
#include "backends/deepseek4/gpu/ds4_upload.h"
#include "backends/shared_gpu/context.h"
#include "gpu/hip.h"

namespace parvelin::deepseek4::testing {

inline int32_t token_at(int32_t i) { return (i * 37 + 11) % 1000; }

template <class T>
std::vector<T> download(const T* device, size_t count) {
  std::vector<T> v(count);
  EXPECT_EQ(hipMemcpy(v.data(), device, count * sizeof(T), hipMemcpyDeviceToHost), hipSuccess);
  return v;
}

template <class T>
void upload(T* device, const std::vector<T>& v) {
  ASSERT_EQ(hipMemcpy(device, v.data(), v.size() * sizeof(T), hipMemcpyHostToDevice), hipSuccess);
}

// The share of values that differ by more than 1e-3 of the largest magnitude.
inline double share_moved(const std::vector<float>& a, const std::vector<float>& b) {
  double scale = 0.0;
  for (float v : b) scale = std::max(scale, std::fabs(double(v)));
  size_t moved = 0;
  for (size_t i = 0; i < b.size(); ++i) moved += std::fabs(double(a[i]) - b[i]) > 1e-3 * scale;
  return b.empty() ? 0.0 : double(moved) / double(b.size());
}

// What one layer left for the tokens of a chunk: router scores and streams, token-major.
struct LayerOutput {
  std::vector<float> router;
  std::vector<float> streams;
};

struct Model {
  Loaded loaded;
  Ds4NativeModel& model() { return *loaded.model; }
  Ds4GpuContext* ctx() { return loaded.model->gpu.get(); }
  Ds4DecodeState& state() { return *ds4_state(ctx()); }
  std::vector<float> embeddings(int32_t pos, int32_t n) {
    const size_t ne = model().n_embd;
    std::vector<float> out(size_t(n) * ne);
    for (int32_t t = 0; t < n; ++t) {
      EXPECT_TRUE(ds4_embed_token(model(), token_at(pos + t), out.data() + size_t(t) * ne));
    }
    return out;
  }
};

inline Model load_model(const std::string& path) {
  Model m{load_image(path)};
  EXPECT_TRUE(m.loaded.model) << m.loaded.log;
  return m;
}

// Each layer on its own, fed the embedding streams: the decode layer token by token.
inline std::vector<LayerOutput> decode_chunk(Model& m, int32_t pos, int32_t n,
                                             const std::vector<int32_t>& layers) {
  Ds4DecodeState& s = m.state();
  std::vector<LayerOutput> out(size_t(s.n_layers));
  const std::vector<float> emb = m.embeddings(pos, n);
  for (int32_t t = 0; t < n; ++t) {
    for (int32_t l : layers) {
      ds4_gpu_hc_init(m.ctx(), emb.data() + size_t(t) * size_t(s.n_embd));
      ds4_gpu_decode_layer(m.ctx(), l, pos + t);
      const float* scores = ds4_gpu_router_scores(m.ctx());
      EXPECT_NE(scores, nullptr);
      if (scores == nullptr) return out;
      LayerOutput& o = out[size_t(l)];
      o.router.insert(o.router.end(), scores, scores + s.n_experts);
      const std::vector<float> hc = download(s.d_hc, size_t(s.hc_dim));
      o.streams.insert(o.streams.end(), hc.begin(), hc.end());
      ds4_gpu_sync(m.ctx());
    }
  }
  return out;
}

// The same with the batched layer, the chunk's embeddings uploaded afresh for every layer.
inline std::vector<LayerOutput> prefill_chunk(Model& m, int32_t pos, int32_t n,
                                              const std::vector<int32_t>& layers) {
  Ds4DecodeState& s = m.state();
  std::vector<LayerOutput> out(size_t(s.n_layers));
  const std::vector<float> emb = m.embeddings(pos, n);
  EXPECT_EQ(ds4_gpu_prefill_alloc(m.ctx(), n, pos + n), 0);
  for (int32_t l : layers) {
    EXPECT_EQ(ds4_gpu_prefill_upload(m.ctx(), emb.data(), n), 0);
    EXPECT_EQ(ds4_gpu_prefill_layer(m.ctx(), l, n, pos), 0) << "layer " << l;
    LayerOutput& o = out[size_t(l)];
    o.router.resize(size_t(n) * size_t(s.n_experts));
    EXPECT_EQ(ds4_gpu_prefill_router(m.ctx(), o.router.data(), n), 0);
    ds4_gpu_sync(m.ctx());
    o.streams = download(s.prefill.hc, size_t(n) * size_t(s.hc_dim));
  }
  return out;
}

// The caches of layer l up to position `end`: latent rows, compressed and indexer entries.
struct Caches {
  std::vector<float> kv, comp, index;
  int32_t comp_count = 0, index_count = 0;
};

inline Caches caches_of(Model& m, int32_t l, int32_t end) {
  Ds4DecodeState& s = m.state();
  Ds4GpuContext* ctx = m.ctx();
  Caches c;
  const size_t hd = size_t(s.head_dim);
  c.kv = download(ctx->d_ds4_mla_kv + size_t(l) * size_t(s.ctx_len) * hd, size_t(end) * hd);
  c.comp_count = ctx->ds4_comp_counts[size_t(l)];
  c.index_count = ctx->ds4_index_counts[size_t(l)];
  c.comp =
      download(ctx->d_ds4_comp_kv + size_t(l) * size_t(s.comp_cap) * hd, size_t(c.comp_count) * hd);
  c.index = download(ctx->d_ds4_index_kv + size_t(l) * size_t(s.comp_cap) * 128,
                     size_t(c.index_count) * 128);
  return c;
}

// A snapshot of every cache of the context, to run one chunk twice from the same state.
struct CacheSnapshot {
  struct Region {
    float* device;
    std::vector<float> values;
  };
  std::vector<Region> regions;
  std::vector<int32_t> comp_counts, index_counts;

  explicit CacheSnapshot(Ds4GpuContext* ctx) {
    for (auto [p, bytes] :
         {std::pair{ctx->d_ds4_mla_kv, ctx->d_ds4_mla_kv_bytes},
          std::pair{ctx->d_ds4_comp_kv, ctx->d_ds4_comp_kv_bytes},
          std::pair{ctx->d_ds4_comp_state_kv, ctx->d_ds4_comp_state_kv_bytes},
          std::pair{ctx->d_ds4_comp_state_score, ctx->d_ds4_comp_state_score_bytes},
          std::pair{ctx->d_ds4_index_kv, ctx->d_ds4_index_kv_bytes},
          std::pair{ctx->d_ds4_index_state_kv, ctx->d_ds4_index_state_kv_bytes},
          std::pair{ctx->d_ds4_index_state_score, ctx->d_ds4_index_state_score_bytes}}) {
      regions.push_back({p, download(p, bytes / sizeof(float))});
    }
    comp_counts = ctx->ds4_comp_counts;
    index_counts = ctx->ds4_index_counts;
  }
  void restore(Ds4GpuContext* ctx) const {
    for (const Region& r : regions) upload(r.device, r.values);
    ctx->ds4_comp_counts = comp_counts;
    ctx->ds4_index_counts = index_counts;
  }
};

}  // namespace parvelin::deepseek4::testing
