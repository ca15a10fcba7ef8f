// The device side of the DeepSeek-4 batched prefill on the emulated device: the batched layer
// against the decode layer run token by token (router scores, the streams after the attention
// half, the latent, compressed and indexer caches and their counts, and a decode step after the
// chunk) in every mode the chunk selects, with and without the hipBLAS projections; the batched
// indexed mode against the per-token mode past position 2052; the MXFP4 prefill kernels against
// a double product; the Q4_K 2048-token per-pair path against the atomic path; and the scratch
// sizing rules.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "backends/deepseek4/decode_step.h"
#include "backends/deepseek4/ds4_fixture.h"
#include "backends/deepseek4/ds4_kernel_reference.h"
#include "backends/deepseek4/ds4_layer_fixture.h"
#include "backends/deepseek4/gpu/ds4_device_state.h"
#include "backends/deepseek4/gpu/ds4_prefill_gpu.h"
#include "backends/deepseek4/gpu/ds4_upload.h"
#include "backends/shared_gpu/context.h"
#include "gpu/emu/control.h"
#include "gpu/hip.h"
#include "storage/fp4_layout.h"
#include "support/fp4_encode.h"
#include "support/seeded_tensor.h"

namespace parvelin::deepseek4::testing {
namespace {

using parvelin::testing::ds4_image_plan;
using parvelin::testing::Ds4Experts;
using parvelin::testing::Ds4TinyShape;
using parvelin::testing::TempDir;

std::vector<std::string> launched_kernels() {
  std::vector<std::string> names;
  for (const emu::LaunchRecord& r : emu::take_launch_records()) names.push_back(r.kernel);
  return names;
}

bool launched(const std::vector<std::string>& names, const std::string& part) {
  for (const std::string& n : names) {
    if (n.find(part) != std::string::npos) return true;
  }
  return false;
}

std::vector<int32_t> layers_or_all(Model& m, const std::vector<int32_t>& layers) {
  if (!layers.empty()) return layers;
  std::vector<int32_t> l(size_t(m.state().n_layers));
  for (size_t i = 0; i < l.size(); ++i) l[i] = int32_t(i);
  return l;
}

struct Chunk {
  int32_t pos, n;
};

struct LayerCase {
  const char* name;
  Ds4Experts format;
  bool hipblas;
  std::vector<Chunk> chunks;
  std::vector<int32_t> layers;  // compared layers (empty: all)
  // Kernels that must have run in the last chunk (one mode of each compressed layer).
  std::vector<std::string> kernels;
};

std::ostream& operator<<(std::ostream& os, const LayerCase& c) { return os << c.name; }

Settings case_settings(bool hipblas) {
  Settings s = default_settings();
  if (!hipblas) {
    s["DORV_DS4_PREFILL_F16_GEMM"] = "0";
    s["DORV_DS4_F16_HIPBLAS"] = "0";
  }
  return s;
}

class Ds4PrefillLayer : public ::testing::TestWithParam<LayerCase> {};

// Tolerance 2e-2 of each array's largest magnitude. Without hipBLAS the batched projections
// quantise their inputs to 8 bits with the decode's rule, so most values agree to 1e-7, but a
// code that flips on a last-bit difference moves a value by one step (1/254 of its group's
// largest), and the decode's output projection multiplies unquantised heads where the batched
// one quantises them: measured worst 8e-3. The hipBLAS path multiplies half-precision copies
// of the weights by half-precision inputs: measured worst 7e-3. Indexer entries pass through a
// 4-bit transform whose codes such differences can flip; on the hipBLAS path they are compared
// by the share of values that moved (under 5%).
TEST_P(Ds4PrefillLayer, EqualsTheDecodeLayerTokenByToken) {
  const LayerCase& c = GetParam();
  TempDir dir;
  Ds4TinyShape shape;
  shape.expert_format = c.format;
  const std::string path = write_plan(dir, ds4_image_plan(shape));
  InstalledSettings settings(case_settings(c.hipblas));
  Model decode = load_model(path), prefill = load_model(path);
  ASSERT_TRUE(decode.loaded.model && prefill.loaded.model);
  EXPECT_EQ(prefill.ctx()->blas_ready && c.hipblas, prefill.state().layers[0].q_a.f16 != nullptr);
  const double tolerance = 2e-2;
  const std::vector<int32_t> layers = layers_or_all(decode, c.layers);
  int32_t end = 0;
  std::vector<std::string> kernels;
  for (const Chunk& chunk : c.chunks) {
    const std::vector<LayerOutput> want = decode_chunk(decode, chunk.pos, chunk.n, layers);
    emu::set_record_mode(emu::RecordMode::RecordAndRun);
    launched_kernels();
    const std::vector<LayerOutput> got = prefill_chunk(prefill, chunk.pos, chunk.n, layers);
    kernels = launched_kernels();
    emu::set_record_mode(emu::RecordMode::Off);
    for (int32_t l : layers) {
      SCOPED_TRACE("chunk at " + std::to_string(chunk.pos) + " layer " + std::to_string(l));
      ASSERT_EQ(got[l].router.size(), want[l].router.size());
      EXPECT_LT(relative_difference(got[l].router, want[l].router), tolerance);
      EXPECT_LT(relative_difference(got[l].streams, want[l].streams), tolerance);
    }
    end = chunk.pos + chunk.n;
  }
  for (const std::string& k : c.kernels) EXPECT_TRUE(launched(kernels, k)) << k;
  EXPECT_EQ(prefill.ctx()->status, 0) << prefill.ctx()->error;
  for (int32_t l : layers) {
    SCOPED_TRACE("layer " + std::to_string(l));
    const Caches want = caches_of(decode, l, end), got = caches_of(prefill, l, end);
    EXPECT_EQ(got.comp_count, want.comp_count);
    EXPECT_EQ(got.index_count, want.index_count);
    EXPECT_LT(relative_difference(got.kv, want.kv), tolerance);
    if (got.comp.size() == want.comp.size()) {
      EXPECT_LT(relative_difference(got.comp, want.comp), tolerance);
    }
    if (got.index.size() == want.index.size() && !c.hipblas) {
      EXPECT_LT(relative_difference(got.index, want.index), tolerance);
    } else if (got.index.size() == want.index.size()) {
      EXPECT_LT(share_moved(got.index, want.index), 0.05);
    }
  }
  // Decoding goes on from the prefilled caches and window states as from decoded ones.
  const std::vector<LayerOutput> want = decode_chunk(decode, end, 4, layers);
  const std::vector<LayerOutput> got = decode_chunk(prefill, end, 4, layers);
  for (int32_t l : layers) {
    SCOPED_TRACE("decode after the chunks, layer " + std::to_string(l));
    EXPECT_LT(relative_difference(got[l].router, want[l].router), tolerance);
    EXPECT_LT(relative_difference(got[l].streams, want[l].streams), tolerance);
  }
}

// Layers 0 and 1 are uncompressed, layer 2 has ratio 4 with the indexer, layer 3 ratio 128.
const char* const kBatchedDense = "mla_attn_flash_heads_batch_16";
const char* const kPerToken = "mla_attn_flash_mixed_dense";

INSTANTIATE_TEST_SUITE_P(
    Modes, Ds4PrefillLayer,
    ::testing::Values(
        // 8 aligned tokens: layer 2 batched (2 entries), layer 3 per token; then 6 tokens
        // (length not a multiple of 4) per token.
        LayerCase{"AlignedThenUnalignedLengthHipblas", Ds4Experts::Q4K, true,
                  {{0, 8}, {8, 6}}, {}, {kPerToken}},
        LayerCase{"AlignedThenUnalignedLengthKernels", Ds4Experts::Q4K, false,
                  {{0, 8}, {8, 6}}, {}, {kPerToken}},
        // The ratio-4 layer from a start that is not a multiple of 4, then an aligned batched
        // chunk that replays the window of the tokens before it.
        LayerCase{"UnalignedStartThenAlignedMxfp4", Ds4Experts::Mxfp4, true,
                  {{0, 6}, {6, 6}, {12, 8}}, {2}, {kBatchedDense}},
        // The ratio-128 layer batched: 128 tokens at 0, then 128 at 128.
        LayerCase{"Ratio128Batched", Ds4Experts::Q4K, true, {{0, 128}, {128, 128}}, {3},
                  {kBatchedDense}}),
    [](const ::testing::TestParamInfo<LayerCase>& info) { return std::string(info.param.name); });

// 2048 tokens fill the ratio-4 layer with 512 entries; the 4 tokens after them end at 2052, so
// the last one sees 513 entries and the indexer chooses. The batched indexed mode and the
// per-token mode (DORV_DS4_IDX_BATCH=0) start from the same caches and must agree. Tolerance as
// for the decode comparison (2e-2): the per-token mode projects the compressor, indexer query and
// head weights with the single-token kernels where the batched mode uses the hipBLAS GEMM.
TEST(Ds4PrefillIndexed, ChunkEndingPast2052MatchesThePerTokenMode) {
  TempDir dir;
  const std::string path = write_plan(dir, ds4_image_plan());
  Settings base = default_settings();
  InstalledSettings settings(base);
  Model m = load_model(path);
  ASSERT_TRUE(m.loaded.model);
  constexpr int32_t kLayer = 2;
  prefill_chunk(m, 0, 2048, {kLayer});
  ASSERT_EQ(m.ctx()->ds4_comp_counts[kLayer], 512);
  ASSERT_EQ(m.ctx()->ds4_index_counts[kLayer], 512);
  const CacheSnapshot before(m.ctx());

  emu::set_record_mode(emu::RecordMode::RecordAndRun);
  launched_kernels();
  const LayerOutput batched = prefill_chunk(m, 2048, 4, {kLayer})[kLayer];
  const std::vector<std::string> batched_kernels = launched_kernels();
  const Caches batched_caches = caches_of(m, kLayer, 2052);
  before.restore(m.ctx());
  LayerOutput per_token;
  std::vector<std::string> per_token_kernels;
  {
    Settings off = base;
    off["DORV_DS4_IDX_BATCH"] = "0";
    InstalledSettings per_token_settings(off);
    per_token = prefill_chunk(m, 2048, 4, {kLayer})[kLayer];
    per_token_kernels = launched_kernels();
  }
  emu::set_record_mode(emu::RecordMode::Off);
  const Caches per_token_caches = caches_of(m, kLayer, 2052);

  EXPECT_TRUE(launched(batched_kernels, "indexed_heads_batch_16"));
  EXPECT_FALSE(launched(batched_kernels, "mla_attn_flash_mixed"));
  EXPECT_TRUE(launched(per_token_kernels, "mla_attn_flash_mixed_indexed"));
  EXPECT_FALSE(launched(per_token_kernels, "indexed_heads_batch_16"));
  EXPECT_EQ(m.ctx()->status, 0) << m.ctx()->error;
  EXPECT_LT(relative_difference(batched.router, per_token.router), 2e-2);
  EXPECT_LT(relative_difference(batched.streams, per_token.streams), 2e-2);
  EXPECT_EQ(batched_caches.comp_count, 513);
  EXPECT_EQ(per_token_caches.comp_count, 513);
  EXPECT_EQ(batched_caches.index_count, 513);
  EXPECT_EQ(per_token_caches.index_count, 513);
  EXPECT_LT(relative_difference(batched_caches.kv, per_token_caches.kv), 2e-2);
  EXPECT_LT(relative_difference(batched_caches.comp, per_token_caches.comp), 2e-2);
  EXPECT_LT(share_moved(batched_caches.index, per_token_caches.index), 0.05);
}

// Expert weights of the tiny shape (256 x 256 matrices), one blob per expert, and the table of
// their device addresses indexed by expert id.
struct ExpertBlobs {
  std::vector<std::vector<uint8_t>> host;
  std::vector<std::unique_ptr<Device<uint8_t>>> device;
  std::vector<void*> table = std::vector<void*>(256, nullptr);
};

ExpertBlobs mxfp4_experts(std::mt19937& rng, int32_t experts, int32_t K, int32_t F) {
  ExpertBlobs b;
  for (int32_t e = 0; e < experts; ++e) {
    std::vector<uint8_t> blob;
    for (int m = 0; m < 3; ++m) {
      const uint64_t rows = m < 2 ? uint64_t(F) : uint64_t(K), cols = m < 2 ? uint64_t(K) : uint64_t(F);
      const std::vector<float> v = random_values(rng, rows * cols, float(2.0 / std::sqrt(cols)));
      const std::vector<uint8_t> t = parvelin::testing::tile16_from_rows(
          parvelin::testing::encode_mxfp4(v), rows, cols / 32, 17);
      blob.insert(blob.end(), t.begin(), t.end());
    }
    b.device.push_back(std::make_unique<Device<uint8_t>>(blob));
    b.table[size_t(e)] = b.device.back()->ptr;
    b.host.push_back(std::move(blob));
  }
  return b;
}

// Token t's route: expert 0 in its first two slots (so that expert 0 gets more than one tile of
// 16 pairs), the others spread over the experts, weights in (0.1, 1).
void random_routes(std::mt19937& rng, int32_t n, int32_t used, int32_t experts,
                   std::vector<int32_t>& ids, std::vector<float>& weights) {
  std::uniform_real_distribution<float> w(0.1f, 1.0f);
  ids.assign(size_t(n) * size_t(used), 0);
  weights.assign(ids.size(), 0.0f);
  for (int32_t t = 0; t < n; ++t) {
    for (int32_t j = 0; j < used; ++j) {
      ids[size_t(t * used + j)] = j < 2 ? 0 : (t * 3 + j * 5) % experts;
      weights[size_t(t * used + j)] = w(rng);
    }
  }
}

// The MXFP4 prefill kernels for 1..6 experts per token (with a SwiGLU input clamp from 4 on)
// against a double product of the same tile16 weights and 8-bit inputs. The intermediates are checked against the double SiLU(g)·u·w
// within half an 8-bit step of their group, and the output against the double product of the
// device's own 8-bit intermediates (1e-5 of the largest output: only the sums' order differs).
TEST(Ds4PrefillExperts, Mxfp4MatchesTheDoubleProductForOneToSixExperts) {
  TempDir dir;
  Ds4TinyShape shape;
  shape.expert_format = Ds4Experts::Mxfp4;
  InstalledSettings settings(default_settings());
  Model m = load_model(write_plan(dir, ds4_image_plan(shape)));
  ASSERT_TRUE(m.loaded.model);
  constexpr int32_t K = 256, F = 256, experts = 16, n = 8;
  ASSERT_EQ(int32_t(m.model().n_embd), K);
  ASSERT_EQ(int32_t(m.model().n_ff_expert), F);
  ASSERT_EQ(ds4_gpu_prefill_alloc(m.ctx(), 12, 12), 0);  // 48 pairs: 6 experts for 8 tokens
  std::mt19937 rng(3);
  const ExpertBlobs blobs = mxfp4_experts(rng, experts, K, F);
  const uint64_t gate_bytes = uint64_t(F) * K / 32 * 17;
  const std::vector<float> x = random_values(rng, size_t(n) * K, 1.0f);
  Ds4PrefillScratch& p = m.state().prefill;
  upload(p.h, x);
  for (int32_t used = 1; used <= 6; ++used) {
    SCOPED_TRACE(std::to_string(used) + " experts per token");
    // From 4 experts on, as if the image carried a SwiGLU clamp that binds often.
    const float clamp = used >= 4 ? 0.3f : 0.0f;
    m.ctx()->swiglu_clamp = clamp;
    std::vector<int32_t> ids;
    std::vector<float> weights;
    random_routes(rng, n, used, experts, ids, weights);
    const int32_t pairs = n * used;
    ASSERT_EQ(ds4_gpu_prefill_routes(m.ctx(), ids.data(), weights.data(), pairs), 0);
    ASSERT_EQ(ds4_gpu_moe_prefill(m.ctx(), n, used, K, F, gate_bytes, 0.0f, gate_bytes,
                                  blobs.table.data(), 1),
              0);
    const std::vector<float> out = download(p.moe_out, size_t(n) * K);
    const auto* mid = static_cast<const int8_t*>(p.mid);
    const std::vector<int8_t> mid_q8 = download(mid, size_t(pairs) * F);
    const std::vector<float> mid_scales =
        download(reinterpret_cast<const float*>(mid + size_t(pairs) * F), size_t(pairs) * F / 32);
    std::vector<double> expected(size_t(n) * K, 0.0);
    for (int32_t pair = 0; pair < pairs; ++pair) {
      const int32_t t = pair / used;
      const uint8_t* blob = blobs.host[size_t(ids[size_t(pair)])].data();
      const std::vector<double> xq =
          q8_values(std::vector<float>(x.begin() + t * K, x.begin() + (t + 1) * K));
      std::vector<double> midq(F);
      for (int32_t j = 0; j < F; ++j) {
        const double g = dot(mxfp4_row(blob, uint64_t(j), K), xq);
        const double u = dot(mxfp4_row(blob + gate_bytes, uint64_t(j), K), xq);
        const double gc = clamp > 0.0f ? std::min(g, double(clamp)) : g;
        const double uc = clamp > 0.0f ? std::clamp(u, -double(clamp), double(clamp)) : u;
        const double value = gc / (1.0 + std::exp(-gc)) * uc * weights[size_t(pair)];
        const float scale = mid_scales[size_t(pair * F + j) / 32];
        midq[size_t(j)] = double(mid_q8[size_t(pair * F + j)]) * scale;
        ASSERT_NEAR(midq[size_t(j)], value, 0.51 * scale + 1e-5 * (1.0 + std::fabs(value)))
            << "pair " << pair << " column " << j;
      }
      for (int32_t k = 0; k < K; ++k) {
        expected[size_t(t * K + k)] += dot(mxfp4_row(blob + 2 * gate_bytes, uint64_t(k), F), midq);
      }
    }
    double scale = 0.0;
    for (double v : expected) scale = std::max(scale, std::fabs(v));
    for (size_t i = 0; i < expected.size(); ++i) {
      ASSERT_NEAR(out[i], expected[i], 1e-5 * scale) << "value " << i;
    }
  }
  // An intermediate width that is not a multiple of 32 is refused without a message.
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(ds4_gpu_moe_prefill(m.ctx(), n, 2, K, 100, gate_bytes, 0.0f, gate_bytes,
                                blobs.table.data(), 0),
            -1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// A 2048-token chunk of Q4_K experts takes the per-pair down kernel and the fixed-route sum; the
// same routes for 2047 tokens take the catalog's atomic kernel on a zeroed output. The products
// are the same, summed in another order: 1e-4 of the largest output.
TEST(Ds4PrefillExperts, Q4kChunkOf2048UsesThePairPathAnd2047TheAtomicPath) {
  TempDir dir;
  Settings values = default_settings();
  values["DORV_DS4_PREWARM_HIPBLAS"] = "0";
  InstalledSettings settings(values);
  Model m = load_model(write_plan(dir, ds4_image_plan()));
  ASSERT_TRUE(m.loaded.model);
  constexpr int32_t K = 256, F = 256, experts = 16, n = 2048, used = 2;
  ASSERT_EQ(ds4_gpu_prefill_alloc(m.ctx(), n, n), 0);
  std::mt19937 rng(7);
  ExpertBlobs blobs;
  for (int32_t e = 0; e < experts; ++e) {
    std::vector<uint8_t> blob;
    for (int part = 0; part < 3; ++part) {
      const std::vector<uint8_t> matrix = q4k_matrix(rng, uint64_t(K) * F);
      blob.insert(blob.end(), matrix.begin(), matrix.end());
    }
    blobs.device.push_back(std::make_unique<Device<uint8_t>>(blob));
    blobs.table[size_t(e)] = blobs.device.back()->ptr;
  }
  const uint64_t matrix_bytes = uint64_t(K) * F / 256 * 144;
  Ds4PrefillScratch& p = m.state().prefill;
  upload(p.h, random_values(rng, size_t(n) * K, 1.0f));
  std::vector<int32_t> ids;
  std::vector<float> weights;
  random_routes(rng, n, used, experts, ids, weights);
  ASSERT_EQ(ds4_gpu_prefill_routes(m.ctx(), ids.data(), weights.data(), n * used), 0);
  std::vector<std::vector<float>> outputs;
  std::vector<std::vector<std::string>> kernels;
  emu::set_record_mode(emu::RecordMode::RecordAndRun);
  launched_kernels();
  for (int32_t tokens : {n, n - 1}) {
    ASSERT_EQ(ds4_gpu_moe_prefill(m.ctx(), tokens, used, K, F, matrix_bytes, 0.0f, matrix_bytes,
                                  blobs.table.data(), 1),
              0);
    outputs.push_back(download(p.moe_out, size_t(n - 1) * K));
    kernels.push_back(launched_kernels());
  }
  emu::set_record_mode(emu::RecordMode::Off);
  EXPECT_TRUE(launched(kernels[0], "ds4_moe_down_tile8_q4k_pairs"));
  EXPECT_TRUE(launched(kernels[0], "ds4_moe_reduce_fixed_routes"));
  EXPECT_FALSE(launched(kernels[0], "moe_down_tile8_q4k_atomic"));
  EXPECT_TRUE(launched(kernels[1], "moe_down_tile8_q4k_atomic"));
  EXPECT_FALSE(launched(kernels[1], "ds4_moe_down_tile8_q4k_pairs"));
  EXPECT_EQ(m.ctx()->status, 0) << m.ctx()->error;
  EXPECT_LT(relative_difference(outputs[0], outputs[1]), 1e-4);
}

// The scratch keeps its size for smaller chunks, only the index score rows grow with the end
// position (capped at 4096 per token), and the routines refuse what the scratch cannot hold.
TEST(Ds4PrefillScratch, KeepsTheLargerScratchAndCapsTheScoreStride) {
  TempDir dir;
  Settings values = default_settings();
  values["DORV_DS4_PREWARM_HIPBLAS"] = "0";
  InstalledSettings settings(values);
  Model m = load_model(write_plan(dir, ds4_image_plan()));
  ASSERT_TRUE(m.loaded.model);
  Ds4GpuContext* ctx = m.ctx();
  Ds4PrefillScratch& p = m.state().prefill;
  EXPECT_EQ(ds4_gpu_prefill_alloc(ctx, 0, 1), -1);
  EXPECT_EQ(ds4_gpu_prefill_alloc(ctx, 1, 0), -1);
  EXPECT_EQ(ds4_gpu_prefill_alloc(nullptr, 1, 1), -1);
  ASSERT_EQ(ds4_gpu_prefill_alloc(ctx, 2048, 2048), 0);
  EXPECT_EQ(p.capacity, 2048);
  EXPECT_EQ(p.pair_capacity, 2048 * 4);
  EXPECT_EQ(p.score_stride, 512 + 2);
  const float* streams = p.hc;
  ASSERT_EQ(ds4_gpu_prefill_alloc(ctx, 512, 600), 0);
  EXPECT_EQ(p.capacity, 2048);
  EXPECT_EQ(p.hc, streams);
  EXPECT_EQ(p.score_stride, 514);
  ASSERT_EQ(ds4_gpu_prefill_alloc(ctx, 512, 3000), 0);
  EXPECT_EQ(p.score_stride, 750 + 2);
  ASSERT_EQ(ds4_gpu_prefill_alloc(ctx, 512, 16376), 0);
  EXPECT_EQ(p.score_stride, 4096);
  ASSERT_EQ(ds4_gpu_prefill_alloc(ctx, 512, 60000), 0);
  EXPECT_EQ(p.score_stride, 4096);
  EXPECT_EQ(p.capacity, 2048);

  std::vector<float> router(size_t(2049) * 16);
  std::vector<int32_t> ids(size_t(2048) * 4 + 1, 0);
  std::vector<float> weights(ids.size(), 0.0f);
  EXPECT_EQ(ds4_gpu_prefill_layer(ctx, 0, 2049, 0), -1);
  EXPECT_EQ(ds4_gpu_prefill_layer(ctx, 4, 1, 0), -1);
  EXPECT_EQ(ds4_gpu_prefill_router(ctx, router.data(), 2049), -1);
  EXPECT_EQ(ds4_gpu_prefill_routes(ctx, ids.data(), weights.data(), 2048 * 4 + 1), -1);
  EXPECT_EQ(ds4_gpu_prefill_routes(ctx, ids.data(), weights.data(), 0), -1);
  EXPECT_EQ(ds4_gpu_prefill_finish(ctx, 0), -1);
  EXPECT_EQ(ds4_gpu_prefill_logits(ctx, &m.model(), 2048), nullptr);
  EXPECT_EQ(ds4_gpu_prefill_logits(ctx, &m.model(), -1), nullptr);
  // A chunk running past the latent cache is refused before any work.
  EXPECT_EQ(ds4_gpu_prefill_layer(ctx, 0, 8, int32_t(m.state().ctx_len) - 4), -1);
  EXPECT_EQ(ds4_gpu_prefill_timer(ctx, 7), ds4_gpu_prefill_timer(ctx, 2));
  EXPECT_EQ(ds4_gpu_prefill_timer(nullptr, 0), 0.0);
  ds4_gpu_prefill_count_add(ctx, 5);
  ds4_gpu_prefill_count_add(ctx, -2);
  EXPECT_EQ(p.route_counter, 3);
  ds4_gpu_prefill_free(ctx);
  EXPECT_EQ(p.capacity, 0);
  EXPECT_EQ(ctx->d_prefill_f16, nullptr);
}

}  // namespace
}  // namespace parvelin::deepseek4::testing
