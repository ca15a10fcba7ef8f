// Compressed-attention state: validation messages, geometry, rows pooled token by token against
// the published compressor's definition, and the prefill operations against token-by-token
// decoding (same rows, same state afterwards).
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>

#include "catalog_test_support.h"
#include "kernels/compressed_state_layout.h"
#include "validation_cases.h"

namespace parvelin::kernels {
namespace {

using namespace testing;

// Buffers are null: validation and record-only geometry depend only on dim, ratio and position.
CatalogStatus store_call(KernelCatalogHandle h, int32_t dim, int32_t ratio, int32_t position) {
  return kernel_catalog_comp_store_one(h, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, dim,
                                       ratio, position);
}

CatalogStatus pool_batch_call(KernelCatalogHandle h, int32_t dim, int32_t ratio, int32_t start,
                              int32_t rows, int32_t replay) {
  return kernel_catalog_comp_prefill_pool_batch(h, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                nullptr, nullptr, dim, ratio, start, rows, replay);
}

CatalogStatus from_batch_call(KernelCatalogHandle h, int32_t dim, int32_t ratio, int32_t start,
                              int32_t tokens) {
  return kernel_catalog_comp_state_from_batch(h, nullptr, nullptr, nullptr, nullptr, nullptr,
                                              nullptr, dim, ratio, start, tokens);
}

// The entries pin the order of checks. A bad dim is reported before a bad ratio. A zero row count
// is reported before replay 2. Replay 2, and start -4 with replay 1, share one message. A start of
// -1 gets the same message as 127 tokens at ratio 128. The null-message entries sit just past each
// failure: ratio 128, replay 1 at start 8, and exactly 128 tokens.
const MessageCase kCompressedCases[] = {
    {"store dim 0 before ratio 8", [](auto h) { return store_call(h, 0, 8, 0); },
     "compressed-state head dimension must be positive"},
    {"store ratio 8", [](auto h) { return store_call(h, 64, 8, 0); },
     "compressed-state ratio must be 4 or 128"},
    {"store position -1", [](auto h) { return store_call(h, 64, 4, -1); },
     "compressed-state position must be non-negative"},
    {"store ratio 128", [](auto h) { return store_call(h, 64, 128, 5); }, nullptr},
    {"pool dim -1",
     [](auto h) {
       return kernel_catalog_comp_pool_emit(h, nullptr, nullptr, nullptr, nullptr, -1, 4);
     },
     "compressed-state head dimension must be positive"},
    {"pool ratio 8",
     [](auto h) {
       return kernel_catalog_comp_pool_emit(h, nullptr, nullptr, nullptr, nullptr, 64, 8);
     },
     "compressed-state ratio must be 4 or 128"},
    {"shift width 0",
     [](auto h) { return kernel_catalog_comp_shift_ratio4(h, nullptr, nullptr, nullptr, 0); },
     "compressed-state width must be positive"},
    {"pool batch ratio 8", [](auto h) { return pool_batch_call(h, 64, 8, 0, 1, 0); },
     "compressed-state ratio must be 4 or 128"},
    {"pool batch rows 0 replay 2", [](auto h) { return pool_batch_call(h, 64, 4, 0, 0, 2); },
     "compressed-state row count must be positive"},
    {"pool batch replay 2", [](auto h) { return pool_batch_call(h, 64, 4, 0, 3, 2); },
     "invalid compressed-state prefill position or replay flag"},
    {"pool batch start -4", [](auto h) { return pool_batch_call(h, 64, 4, -4, 3, 1); },
     "invalid compressed-state prefill position or replay flag"},
    {"pool batch replay 1", [](auto h) { return pool_batch_call(h, 64, 4, 8, 3, 1); }, nullptr},
    {"from batch ratio 8", [](auto h) { return from_batch_call(h, 64, 8, 0, 128); },
     "compressed-state ratio must be 4 or 128"},
    {"from batch 127 tokens", [](auto h) { return from_batch_call(h, 64, 128, 0, 127); },
     "compressed-state batch must contain at least one full ratio"},
    {"from batch 128 tokens", [](auto h) { return from_batch_call(h, 64, 128, 0, 128); }, nullptr},
    {"from batch start -1", [](auto h) { return from_batch_call(h, 64, 4, -1, 8); },
     "compressed-state batch must contain at least one full ratio"},
};

TEST(CompressedStateValidation, FirstFailingCheckDecidesTheMessage) {
  expect_validation_messages(kCompressedCases);
}

// Store at dim 512 launches 32 blocks of 256 threads (8192 threads) for ratio 4 but 65536 threads
// for ratio 128. Shift at width 1024 launches 4096 threads. Pool and the batch pool launch one
// thread per row element (300 rounds up to 2 blocks), with grid y as the row count.
TEST(CompressedStateGeometry, GridsCoverTheStateOrTheRow) {
  const KernelCatalogHandle h = catalog_handle();
  const struct {
    std::function<CatalogStatus()> call;
    Geometry expected;
  } cases[] = {
      {[&] { return store_call(h, 512, 4, 9); }, {"kernel_comp_store_one", 32, 1, 1, 256, 1, 1}},
      {[&] { return store_call(h, 512, 128, 9); }, {"kernel_comp_store_one", 256, 1, 1, 256, 1, 1}},
      {[&] { return kernel_catalog_comp_shift_ratio4(h, nullptr, nullptr, nullptr, 1024); },
       {"kernel_comp_shift_ratio4", 16, 1, 1, 256, 1, 1}},
      {[&] { return kernel_catalog_comp_pool_emit(h, nullptr, nullptr, nullptr, nullptr, 512, 4); },
       {"kernel_comp_pool_emit", 2, 1, 1, 256, 1, 1}},
      {[&] { return pool_batch_call(h, 300, 128, 256, 7, 0); },
       {"kernel_comp_prefill_pool_batch", 2, 7, 1, 256, 1, 1}},
      {[&] { return from_batch_call(h, 128, 4, 0, 9); },
       {"kernel_comp_state_from_batch", 8, 1, 1, 256, 1, 1}},
  };
  for (const auto& c : cases) {
    RecordOnly record;
    ASSERT_EQ(c.call(), 0) << c.expected << ": " << last_error_text();
    const auto launches = record.take();
    ASSERT_EQ(launches.size(), 1u);
    EXPECT_EQ(geometry_of(launches[0]), c.expected);
  }
}

// The compressor inputs of a run of positions 0..tokens-1 and the buffers the operations work
// on. The state starts out as garbage: nothing may depend on what it held.
struct Compressor {
  // width is the per-token compressor width for the ratio. For ratio 4 the reference reads element
  // dim + d, so the width holds two halves of dim.
  int dim, ratio, tokens, width;
  std::vector<float> values, scores, embedding;
  // The state is filled with 7 and 9 and the rows with -5, so any element left unwritten stands
  // out.
  DeviceBuffer<float> d_values, d_scores, d_embedding, state_values, state_scores, rows;

  // Values, scores and embedding use seeds seed, seed+1 and seed+2. Two compressors built with one
  // seed therefore see identical inputs.
  Compressor(int dim_, int ratio_, int tokens_, uint32_t seed)
      : dim(dim_),
        ratio(ratio_),
        tokens(tokens_),
        width(compressed_token_width(dim_, ratio_)),
        values(random_floats(size_t(tokens_) * width, seed)),
        scores(random_floats(size_t(tokens_) * width, seed + 1, -3.0f, 3.0f)),
        embedding(random_floats(size_t(ratio_) * width, seed + 2)),
        d_values(values),
        d_scores(scores),
        d_embedding(embedding),
        state_values(std::vector<float>(compressed_state_values(dim_, ratio_), 7.0f)),
        state_scores(std::vector<float>(compressed_state_values(dim_, ratio_), 9.0f)),
        rows(std::vector<float>(size_t(tokens_ / ratio_) * dim_, -5.0f)) {}

  const float* value_at(int position) const { return d_values.get() + size_t(position) * width; }
  const float* score_at(int position) const { return d_scores.get() + size_t(position) * width; }
  float* row_at(int row) const { return rows.get() + size_t(row) * dim; }

  // What the decode step does for one position.
  void decode(int position) const {
    const KernelCatalogHandle h = catalog_handle();
    // Every position is stored into the state first; pooling only happens once a group is
    // complete.
    ASSERT_EQ(kernel_catalog_comp_store_one(h, nullptr, value_at(position), score_at(position),
                                            state_values.get(), state_scores.get(),
                                            d_embedding.get(), dim, ratio, position),
              0);
    if ((position + 1) % ratio != 0) return;
    // At the end of a group, its pooled row is written; for ratio 4, position 7 writes row 1.
    ASSERT_EQ(kernel_catalog_comp_pool_emit(h, nullptr, row_at((position + 1) / ratio - 1),
                                            state_values.get(), state_scores.get(), dim, ratio),
              0);
    // Only ratio 4 shifts the state after emitting, since its next row also reads this group's
    // first halves.
    if (ratio == 4) {
      ASSERT_EQ(kernel_catalog_comp_shift_ratio4(h, nullptr, state_values.get(), state_scores.get(),
                                                 width),
                0);
    }
  }

  // A batch's rows as the prefill sees them: a buffer of their own, behind rows of garbage so
  // that a read before the batch shows.
  struct Batch {
    DeviceBuffer<float> values, scores;
    size_t skip;
  };
  // Copies positions start..start+count-1 into new device buffers behind 4 * width elements of
  // 1e3. skip is the offset of the batch's first real element, so a kernel reading before the
  // pointer picks up 1e3 and the results go wrong.
  std::unique_ptr<Batch> batch_of(int start, int count) const {
    const size_t skip = size_t(4) * width;
    auto slice = [&](const std::vector<float>& all) {
      std::vector<float> padded(skip, 1e3f);
      padded.insert(padded.end(), all.begin() + size_t(start) * width,
                    all.begin() + size_t(start + count) * width);
      return padded;
    };
    return std::unique_ptr<Batch>(
        new Batch{DeviceBuffer<float>(slice(values)), DeviceBuffer<float>(slice(scores)), skip});
  }

  // What the prefill does for positions start .. start + count - 1 (start a multiple of ratio).
  void prefill(int start, int count, int replay) const {
    // Rows come from count / ratio complete groups starting at row start / ratio. The state is
    // then rebuilt from the same batch, so a partial trailing group (22 positions at ratio 4 leave
    // 2) is left in the state for the following decodes.
    const auto batch = batch_of(start, count);
    ASSERT_EQ(
        kernel_catalog_comp_prefill_pool_batch(
            catalog_handle(), nullptr, row_at(start / ratio), batch->values.get() + batch->skip,
            batch->scores.get() + batch->skip, state_values.get(), state_scores.get(),
            d_embedding.get(), dim, ratio, start, count / ratio, replay),
        0);
    rebuild_state(start, count);
  }

  void rebuild_state(int start, int count) const {
    const auto batch = batch_of(start, count);
    // Works from the batch alone for its own positions; cases with a decoded prefix also need the
    // positions before the batch from the state already present.
    ASSERT_EQ(kernel_catalog_comp_state_from_batch(
                  catalog_handle(), nullptr, state_values.get(), state_scores.get(),
                  batch->values.get() + batch->skip, batch->scores.get() + batch->skip,
                  d_embedding.get(), dim, ratio, start, count),
              0);
  }

  // The published compressor's row r: per output element d a softmax over the group's scores
  // plus position embedding; for ratio 4 over the previous group's first halves and the
  // group's second halves.
  std::vector<double> reference_rows() const {
    std::vector<double> out;
    for (int r = 0; r < tokens / ratio; ++r) {
      for (int d = 0; d < dim; ++d) {
        std::vector<std::pair<double, double>> slots;  // (score, value)
        auto add = [&](int position, int element) {
          const size_t at = size_t(position) * width + element;
          const size_t ape = size_t(position % ratio) * width + element;
          slots.emplace_back(double(scores[at]) + embedding[ape], values[at]);
        };
        const bool overlap = ratio == 4;
        if (overlap && r > 0) {
          for (int j = 0; j < 4; ++j) add((r - 1) * 4 + j, d);
        }
        for (int j = 0; j < ratio; ++j) add(r * ratio + j, overlap ? dim + d : d);
        double top = -INFINITY, total = 0, weighted = 0;
        for (const auto& s : slots) top = std::max(top, s.first);
        for (const auto& s : slots) {
          total += std::exp(s.first - top);
          weighted += std::exp(s.first - top) * s.second;
        }
        out.push_back(weighted / total);
      }
    }
    return out;
  }
};

TEST(CompressedStateDecode, RowsPooledTokenByTokenMatchTheCompressorDefinition) {
  // 22 tokens at ratio 4 give 5 rows, and 300 at ratio 128 give 2 rows; each case leaves a partial
  // group undecoded into a row.
  const struct { int dim, ratio, tokens; } cases[] = {{8, 4, 22}, {40, 4, 12}, {5, 128, 300}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.dim << " " << c.ratio);
    Compressor compressor(c.dim, c.ratio, c.tokens, 100 + c.ratio);
    for (int p = 0; p < c.tokens; ++p) compressor.decode(p);
    EXPECT_LT(normalised_error(compressor.rows.read(), compressor.reference_rows()), 1e-6);
  }
}

// Decodes positions [0, prefix), runs one prefill over [prefix, prefix + batch) when `aligned`
// (otherwise only rebuilds the state from it), decodes the rest; rows and final state must be
// those of decoding every position.
struct PrefillCase {
  // pool selects a batch pool followed by a state rebuild; without it the batch is decoded, and
  // the rebuild is checked on a separate compressor.
  const char* what;
  int dim, ratio, tokens, prefix, batch;
  bool pool;
};

TEST(CompressedStatePrefill, BatchPoolAndStateRebuildEqualTokenByTokenDecoding) {
  const PrefillCase cases[] = {
      {"ratio 4 from position 0", 6, 4, 30, 0, 22, true},
      {"ratio 4 after decoded groups", 6, 4, 30, 8, 13, true},
      {"ratio 4 batch of whole groups", 6, 4, 30, 4, 16, true},
      {"ratio 4 unaligned short batch", 6, 4, 24, 6, 5, false},
      {"ratio 4 unaligned batch ending a group", 6, 4, 24, 5, 7, false},
      {"ratio 128 from position 0", 3, 128, 400, 0, 300, true},
      {"ratio 128 after a decoded group", 3, 128, 400, 128, 140, true},
      {"ratio 128 unaligned", 3, 128, 400, 50, 130, false},
  };
  for (const PrefillCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Seed 200 in every compressor gives identical inputs; this one decodes every position and
    // serves as the expected outcome.
    Compressor decoded(c.dim, c.ratio, c.tokens, 200);
    for (int p = 0; p < c.tokens; ++p) decoded.decode(p);

    Compressor mixed(c.dim, c.ratio, c.tokens, 200);
    for (int p = 0; p < c.prefix; ++p) mixed.decode(p);
    if (c.pool) {
      // Replay is 1 once earlier positions were decoded and 0 at position 0, matching the
      // validation cases where start 8 with replay 1 passes.
      mixed.prefill(c.prefix, c.batch, c.prefix > 0 ? 1 : 0);
    } else {
      for (int p = c.prefix; p < c.prefix + c.batch; ++p) mixed.decode(p);
      // The same batch again through the rebuild: the state must come out unchanged, taking
      // the positions before the batch from the state it finds.
      Compressor rebuilt(c.dim, c.ratio, c.tokens, 200);
      for (int p = 0; p < c.prefix; ++p) rebuilt.decode(p);
      rebuilt.rebuild_state(c.prefix, c.batch);
      EXPECT_EQ(rebuilt.state_values.read(), mixed.state_values.read());
      EXPECT_EQ(rebuilt.state_scores.read(), mixed.state_scores.read());
    }
    for (int p = c.prefix + c.batch; p < c.tokens; ++p) mixed.decode(p);
    // Rows are checked against the reference definition, while the state is compared exactly with
    // the token-by-token run.
    EXPECT_LT(normalised_error(mixed.rows.read(), decoded.reference_rows()), 1e-6);
    EXPECT_EQ(mixed.state_values.read(), decoded.state_values.read());
    EXPECT_EQ(mixed.state_scores.read(), decoded.state_scores.read());
  }
}

}  // namespace
}  // namespace parvelin::kernels
