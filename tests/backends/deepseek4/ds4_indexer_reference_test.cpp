// Compressed attention and the lightning indexer of the tiny DeepSeek-4 image where the indexer
// chooses (more than 512 compressed rows), against the float64 reference (ds4_reference.py),
// which builds the compressed and indexer rows, the indexer scores and the selection from the
// image itself: layer by layer after a 2048-token prefill, with a negated indexer weight that the
// comparison must catch; and a whole decode step past 16,384 positions from caches the reference
// wrote.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "backends/deepseek4/ds4_layer_fixture.h"
#include "backends/deepseek4/ds4_reference_runner.h"

namespace parvelin::deepseek4::testing {
namespace {

using parvelin::testing::ds4_image_plan;
using parvelin::testing::Ds4TinyShape;
using parvelin::testing::TempDir;

constexpr int32_t kIndexerLayer = 2;  // ratio 4 with the indexer; layer 3 has ratio 128
constexpr int32_t kTopK = 512;

// What the indexer layer's attention saw at one decode step.
struct Seen {
  std::vector<float> heads;       // attention output after the inverse rotary, heads x head_dim
  std::vector<int32_t> selected;  // the chosen compressed rows, when the indexer chose
  std::vector<float> scores;      // the indexer's score of every compressed row, then
};

Seen seen_after_step(Model& m, int32_t compressed) {
  Ds4DecodeState& s = m.state();
  Seen seen;
  seen.heads = download(s.d_heads, size_t(s.n_heads) * size_t(s.head_dim));
  if (compressed > kTopK) {
    seen.selected = download(s.d_index_topk, kTopK);
    seen.scores = download(s.d_index_scores, size_t(compressed));
  }
  return seen;
}

// The indexer layer alone, fed the embedding streams, at positions pos .. pos + n - 1.
std::vector<Seen> decode_layer_steps(Model& m, int32_t pos, int32_t n) {
  std::vector<Seen> out;
  const std::vector<float> emb = m.embeddings(pos, n);
  for (int32_t t = 0; t < n; ++t) {
    ds4_gpu_hc_init(m.ctx(), emb.data() + size_t(t) * m.model().n_embd);
    ds4_gpu_decode_layer(m.ctx(), kIndexerLayer, pos + t);
    EXPECT_NE(ds4_gpu_router_scores(m.ctx()), nullptr) << "position " << pos + t;
    ds4_gpu_sync(m.ctx());
    out.push_back(seen_after_step(m, m.ctx()->ds4_comp_counts[kIndexerLayer]));
  }
  return out;
}

std::vector<float> flat(const nlohmann::json& rows) {
  std::vector<float> v;
  for (const auto& row : rows) {
    for (const auto& x : row) v.push_back(x.get<float>());
  }
  return v;
}

// How far the engine's indexer layer is from the reference's.
struct Verdict {
  int32_t indexed = 0;  // steps at which the indexer chose
  double heads = 0.0;   // worst relative difference of the attention output
  double scores = 0.0;  // worst relative difference of the indexer scores (see below)
  int32_t untied = 0;   // rows chosen by one side only whose scores are not tied at the cut
};

// The scores' common positive factor is the engine's to choose (it cannot change a ranking), so
// the engine's scores are fitted to the reference's by one least-squares factor per step first.
// A row chosen by one side only is a tie when the reference scores it within kTie of the largest
// score from the 512th highest score: twice the scores' tolerance below, so that two rows whose
// scores each moved within it may trade places.
constexpr double kTie = 2e-3;

// Adds one step of the engine (its attention output when it has one, the indexer's choice when
// it chose) against the reference's record of the same step.
void add_step(Verdict& v, const Seen& e, const nlohmann::json& r) {
  if (!e.heads.empty()) {
    v.heads = std::max(v.heads, relative_difference(e.heads, r["heads"].get<std::vector<float>>()));
  }
  if (r["selected"].is_null() != e.selected.empty()) {
    ADD_FAILURE() << "the indexer chose on one side only";
    return;
  }
  if (e.selected.empty()) return;
  ++v.indexed;
  const std::vector<double> ref = r["scores"].get<std::vector<double>>();
  if (ref.size() != e.scores.size()) {
    ADD_FAILURE() << "score counts differ: " << e.scores.size() << " and " << ref.size();
    return;
  }
  double ee = 0.0, er = 0.0, worst = 0.0, scale = 0.0;
  for (size_t k = 0; k < ref.size(); ++k) {
    ee += double(e.scores[k]) * e.scores[k];
    er += double(e.scores[k]) * ref[k];
  }
  const double factor = ee > 0.0 && er > 0.0 ? er / ee : 0.0;
  for (size_t k = 0; k < ref.size(); ++k) {
    worst = std::max(worst, std::fabs(factor * e.scores[k] - ref[k]));
    scale = std::max(scale, std::fabs(ref[k]));
  }
  v.scores = std::max(v.scores, worst / scale);
  const std::vector<int32_t> own = r["selected"].get<std::vector<int32_t>>();
  const double cut = ref[size_t(own.back())];
  const std::set<int32_t> mine(own.begin(), own.end()),
      theirs(e.selected.begin(), e.selected.end());
  for (const std::set<int32_t>* side : {&mine, &theirs}) {
    const std::set<int32_t>& other = side == &mine ? theirs : mine;
    for (int32_t row : *side) {
      const bool valid = row >= 0 && size_t(row) < ref.size();
      if (!other.count(row) && (!valid || std::fabs(ref[size_t(row)] - cut) > kTie * scale)) {
        ++v.untied;
      }
    }
  }
}

Verdict compare(const std::vector<Seen>& engine, const nlohmann::json& steps) {
  Verdict v;
  for (size_t i = 0; i < engine.size(); ++i) {
    SCOPED_TRACE("step " + std::to_string(i));
    add_step(v, engine[i], steps[i]);
  }
  return v;
}

// Compressed rows and attention output, relative to their largest magnitude. Without the hipBLAS
// projections the batched prefill rounds its projection inputs to 8 bits as the decode does, and
// the reference rounds the same activations, so what remains is single precision through the
// projections, norms, pooling, rotary and softmax, plus the odd 8-bit code that a last-bit
// difference flips (one input moves by 1/127 of its group's largest): measured 2.3e-5
// (compressed rows) and 1.1e-5 (attention output), checked at 1e-3. A wrong selection moves the
// attention output far more (0.15 with the negated weight below).
constexpr double kRowTolerance = 1e-3;
// The indexer scores sum 64 heads' products of FP4 values; a query or key value that single
// precision rounds across a boundary of the 4-bit grid moves by a whole grid step and its
// products with it: measured 1.5e-7 of the largest score (no value crossed), checked at 1e-3.
constexpr double kScoreTolerance = 1e-3;

// 2048 tokens prefill the indexer layer (batched) with 512 compressed and indexer rows; the
// decode steps at 2048 .. 2055 then attend densely (512 rows) until 2051, where the 513th row
// is emitted and the indexer chooses 512 of 513, then 514 from 2055.
TEST(Ds4IndexerReference, LayerPast2048FollowsTheReferenceAndANegatedIndexerWeightFailsIt) {
  TempDir dir;
  const std::string path = write_plan(dir, ds4_image_plan());
  Settings settings_values = default_settings();
  settings_values["DORV_DS4_PREFILL_F16_GEMM"] = "0";
  settings_values["DORV_DS4_F16_HIPBLAS"] = "0";
  InstalledSettings settings(settings_values);
  Model m = load_model(path);
  ASSERT_TRUE(m.loaded.model);
  constexpr int32_t kPrefill = 2048, kSteps = 8;
  prefill_chunk(m, 0, kPrefill, {kIndexerLayer});
  ASSERT_EQ(m.ctx()->ds4_comp_counts[kIndexerLayer], 512);
  const CacheSnapshot prefilled(m.ctx());
  const std::vector<Seen> engine = decode_layer_steps(m, kPrefill, kSteps);
  ASSERT_EQ(m.ctx()->status, 0) << m.ctx()->error;
  const Caches caches = caches_of(m, kIndexerLayer, kPrefill + kSteps);
  ASSERT_EQ(caches.comp_count, 514);
  ASSERT_EQ(caches.index_count, 514);

  // The reference attends over the engine's selection (its own is reported beside it), so that
  // a tie broken the other way cannot move the attention output.
  nlohmann::json forced = nlohmann::json::object();
  for (int32_t i = 0; i < kSteps; ++i) {
    if (!engine[size_t(i)].selected.empty())
      forced[std::to_string(kPrefill + i)] = engine[size_t(i)].selected;
  }
  std::vector<int32_t> tokens;
  for (int32_t i = 0; i < kPrefill + kSteps; ++i) tokens.push_back(token_at(i));
  const nlohmann::json ref = run_reference(
      dir, path, tokens,
      " --layer " + std::to_string(kIndexerLayer) + " --from " + std::to_string(kPrefill) +
          " --forced-selection " + write_json(dir, "selection.json", forced));
  ASSERT_TRUE(ref.contains("steps"));
  ASSERT_EQ(ref["steps"].size(), size_t(kSteps));

  const std::vector<float> comp_rows = flat(ref["compressed"]), index_rows = flat(ref["index"]);
  ASSERT_EQ(caches.comp.size(), comp_rows.size());
  ASSERT_EQ(caches.index.size(), index_rows.size());
  EXPECT_LT(relative_difference(caches.comp, comp_rows), kRowTolerance);
  // Indexer rows are FP4 values: equal unless single precision rounded a value across a
  // boundary of the 4-bit grid, which moves it a whole step; measured none of 514 x 128, checked
  // as a share under 1e-3 (about 66 values).
  EXPECT_LT(share_moved(caches.index, index_rows), 1e-3);
  std::printf("compressed rows %.3g, indexer values moved %.3g\n",
              relative_difference(caches.comp, comp_rows), share_moved(caches.index, index_rows));

  const Verdict good = compare(engine, ref["steps"]);
  EXPECT_EQ(good.indexed, 5);
  EXPECT_LT(good.heads, kRowTolerance);
  EXPECT_LT(good.scores, kScoreTolerance);
  EXPECT_EQ(good.untied, 0);
  std::printf("attention %.3g, scores %.3g, rows chosen by one side only %d\n", good.heads,
              good.scores, good.untied);

  // The head-weight projection negated, as a sign slip would leave it: every score changes
  // sign, so the indexer keeps the rows it should drop.
  DeviceWeight& proj = m.state().layers[kIndexerLayer].index_proj;
  ASSERT_EQ(proj.type, 1);  // F16
  const size_t count = size_t(64) * m.model().n_embd;
  std::vector<uint16_t> half = download(static_cast<const uint16_t*>(proj.data), count);
  for (uint16_t& h : half) h ^= 0x8000u;
  upload(static_cast<uint16_t*>(proj.data), half);
  prefilled.restore(m.ctx());
  const Verdict wrong = compare(decode_layer_steps(m, kPrefill, kSteps), ref["steps"]);
  EXPECT_EQ(wrong.indexed, 5);
  EXPECT_GT(wrong.scores, kScoreTolerance);
  EXPECT_GT(wrong.untied, 0);
  EXPECT_GT(wrong.heads, kRowTolerance);
  std::printf("negated: attention %.3g, scores %.3g, rows chosen by one side only %d\n",
              wrong.heads, wrong.scores, wrong.untied);
}

// Puts into the context the caches a decode step reads, as ds4_reference.py --caches wrote them:
// per layer the latent rows of the window before the step, every compressed and indexer row,
// and their counts.
void write_caches(Model& m, const std::string& path) {
  Ds4DecodeState& s = m.state();
  Ds4GpuContext* ctx = m.ctx();
  const size_t hd = size_t(s.head_dim);
  std::ifstream in(path, std::ios::binary);
  for (int32_t l = 0; l < s.n_layers; ++l) {
    int32_t head[4] = {};  // first latent position, latent rows, compressed rows, indexer rows
    in.read(reinterpret_cast<char*>(head), sizeof head);
    auto rows = [&](int32_t n, size_t width) {
      std::vector<float> v(size_t(n) * width);
      in.read(reinterpret_cast<char*>(v.data()), std::streamsize(v.size() * sizeof(float)));
      return v;
    };
    const std::vector<float> raw = rows(head[1], hd), comp = rows(head[2], hd),
                             index = rows(head[3], 128);
    ASSERT_TRUE(in) << path << " layer " << l;
    ASSERT_LE(head[2], s.comp_cap);
    upload(ctx->d_ds4_mla_kv + (size_t(l) * size_t(s.ctx_len) + size_t(head[0])) * hd, raw);
    if (!comp.empty()) upload(ctx->d_ds4_comp_kv + size_t(l) * size_t(s.comp_cap) * hd, comp);
    if (!index.empty()) upload(ctx->d_ds4_index_kv + size_t(l) * size_t(s.comp_cap) * 128, index);
    ctx->ds4_comp_counts[size_t(l)] = head[2];
    ctx->ds4_index_counts[size_t(l)] = head[3];
  }
}

// One whole decode step at position 16,400 of an image whose context holds 16,512: the ratio-4
// layer reads 4,100 compressed rows through the indexer (top 512 by the unbounded sort), the
// ratio-128 layer all of its 128 rows, every layer a window of 16 latent rows. Decoding the
// 16,400 steps before it would take about an hour on the emulated device, so the reference fills
// the caches (each layer fed the embedding streams of its tokens) and the test writes them into
// the context; the step itself computes everything else. The logits are held to the 40-step
// comparison's tolerance (2e-4 of their scale, same arithmetic), the indexer's choice and
// scores and the last layer's attention output to the layer check's.
TEST(Ds4LongContext, DecodeStepPast16384FromWrittenCachesFollowsTheReference) {
  constexpr int32_t kPosition = 16400;
  TempDir dir;
  Ds4TinyShape shape;
  shape.context = 16512;
  const std::string path = write_plan(dir, ds4_image_plan(shape));
  std::vector<int32_t> tokens;
  for (int32_t i = 0; i <= kPosition; ++i) tokens.push_back(token_at(i));
  const std::string caches = (dir.path() / "caches.bin").string();
  const nlohmann::json ref = run_reference(
      dir, path, tokens, " --from " + std::to_string(kPosition) + " --caches " + caches);
  ASSERT_TRUE(ref.contains("steps"));
  const nlohmann::json& step = ref["steps"][0];
  // Every expert choice of the reference is clear, so the engine's must be the same.
  for (const auto& [layer, margin] : step["margins"].items()) {
    if (!margin.is_null()) ASSERT_GT(margin.get<double>(), 1e-3) << "layer " << layer;
  }

  InstalledSettings settings(default_settings());
  Model m = load_model(path);
  ASSERT_TRUE(m.loaded.model);
  ASSERT_EQ(m.state().ctx_len, 16512);
  write_caches(m, caches);
  ASSERT_EQ(m.ctx()->ds4_comp_counts, (std::vector<int32_t>{0, 0, 4100, 128}));
  const float* logits = ds4_forward(m.loaded.model.get(), token_at(kPosition), kPosition);
  ASSERT_NE(logits, nullptr) << m.ctx()->error;
  EXPECT_EQ(m.ctx()->status, 0) << m.ctx()->error;
  const std::vector<float> got(logits, logits + m.model().vocab_size);
  const std::vector<float> want = step["logits"].get<std::vector<float>>();
  ASSERT_EQ(got.size(), want.size());
  EXPECT_LT(relative_difference(got, want), 2e-4);
  EXPECT_EQ(std::max_element(got.begin(), got.end()) - got.begin(),
            std::max_element(want.begin(), want.end()) - want.begin());

  // The indexer's buffers hold what the ratio-4 layer chose; the attention output is the last
  // layer's.
  Seen indexer = seen_after_step(m, 4100);
  indexer.heads.clear();
  Verdict v;
  add_step(v, indexer, step["attention"][std::to_string(kIndexerLayer)]);
  add_step(
      v, Seen{download(m.state().d_heads, size_t(m.state().n_heads) * m.state().head_dim), {}, {}},
      step["attention"]["3"]);
  EXPECT_EQ(v.indexed, 1);
  EXPECT_LT(v.scores, kScoreTolerance);
  EXPECT_EQ(v.untied, 0);
  EXPECT_LT(v.heads, kRowTolerance);
  std::printf("logits %.3g, last layer's attention %.3g, scores %.3g\n",
              relative_difference(got, want), v.heads, v.scores);
}

}  // namespace
}  // namespace parvelin::deepseek4::testing
