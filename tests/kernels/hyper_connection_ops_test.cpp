// Hyper-connections: validation messages, geometry, and every operation against a
// double-precision reference of the published hyper-connection formulas.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "catalog_test_support.h"
#include "kernels/hyper_connection_layout.h"
#include "validation_cases.h"

namespace parvelin::kernels {
namespace {

using namespace testing;

// Null buffers and an eps of 1e-6. Only the sizes n, n_hc, mix and tokens vary, and for a valid
// call mix must equal n_hc * (2 + n_hc).
CatalogStatus pre_batch_call(KernelCatalogHandle h, int32_t n, int32_t n_hc, int32_t mix,
                             int32_t tokens) {
  return kernel_catalog_hc_pre_fused_batch(h, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                           nullptr, nullptr, n, n_hc, mix, tokens, 1e-6f);
}

// Same sizes as pre_batch_call, with no eps argument.
CatalogStatus post_batch_call(KernelCatalogHandle h, int32_t n, int32_t n_hc, int32_t mix,
                              int32_t tokens) {
  return kernel_catalog_hc_post_batch(h, nullptr, nullptr, nullptr, nullptr, nullptr, n, n_hc, mix,
                                      tokens);
}

// Check order shown by the cases: n before n_hc (n 0 and n_hc 0 reports the embedding). The n_hc
// upper bound comes before the token count and the mix size (n_hc 5 with mix 23 and tokens 0).
// Valid mix values are 3 for one stream, 15 for three and 24 for four.
const MessageCase kHcCases[] = {
    {"init n_hc 5",
     [](auto h) { return kernel_catalog_hc_init(h, nullptr, nullptr, nullptr, 64, 5); },
     "HC state count must be at most 4"},
    {"init n 0 and n_hc 0",
     [](auto h) { return kernel_catalog_hc_init(h, nullptr, nullptr, nullptr, 0, 0); },
     "HC embedding dimension must be positive"},
    {"wsum n_hc 0",
     [](auto h) { return kernel_catalog_hc_wsum(h, nullptr, nullptr, nullptr, nullptr, 64, 0); },
     "HC state count must be positive"},
    {"init batch tokens 0",
     [](auto h) { return kernel_catalog_hc_init_batch(h, nullptr, nullptr, nullptr, 64, 4, 0); },
     "token count must be positive"},
    {"init batch n_hc 5 before tokens",
     [](auto h) { return kernel_catalog_hc_init_batch(h, nullptr, nullptr, nullptr, 64, 5, 0); },
     "HC state count must be at most 4"},
    {"pre n -1",
     [](auto h) {
       return kernel_catalog_hc_pre_fused(h, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                          nullptr, nullptr, -1, 4, 1e-6f);
     },
     "HC embedding dimension must be positive"},
    {"pre batch mix 24", [](auto h) { return pre_batch_call(h, 64, 4, 24, 2); }, nullptr},
    {"pre batch mix 23", [](auto h) { return pre_batch_call(h, 64, 4, 23, 2); },
     "HC mix dimension must equal n_hc * (2 + n_hc)"},
    {"pre batch tokens 0", [](auto h) { return pre_batch_call(h, 64, 4, 24, 0); },
     "token count must be positive"},
    {"pre batch n_hc 5 first", [](auto h) { return pre_batch_call(h, 64, 5, 23, 0); },
     "HC state count must be at most 4"},
    {"post n_hc 5",
     [](auto h) {
       return kernel_catalog_hc_post(h, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 64,
                                     5);
     },
     "HC state count must be at most 4"},
    {"post batch mix 3 for one stream", [](auto h) { return post_batch_call(h, 64, 1, 3, 1); },
     nullptr},
    {"post batch mix 24 for three streams", [](auto h) { return post_batch_call(h, 64, 3, 24, 1); },
     "HC mix dimension must equal n_hc * (2 + n_hc)"},
    {"post batch tokens -1", [](auto h) { return post_batch_call(h, 64, 3, 15, -1); },
     "token count must be positive"},
    {"serial weights n 0",
     [](auto h) {
       return kernel_catalog_output_hc_weights_serial(h, nullptr, nullptr, nullptr, nullptr,
                                                      nullptr, nullptr, 0, 4, 1e-6f);
     },
     "HC embedding dimension must be positive"},
    {"parallel weights n_hc 5",
     [](auto h) {
       return kernel_catalog_output_hc_weights_parallel(h, nullptr, nullptr, nullptr, nullptr,
                                                        nullptr, nullptr, 64, 5, 1e-6f);
     },
     "HC state count must be at most 4"},
};

// Each case must fail with exactly its listed message, or pass when the message is nullptr.
TEST(HyperConnectionValidation, FirstFailingCheckDecidesTheMessage) {
  expect_validation_messages(kHcCases);
}

// For n = 4096 and 4 streams: init uses 16384 / 256 = 64 blocks, and init_batch uses 64 * 100 =
// 6400. Pre uses one block per token. Post puts 64 blocks in x and one row per token in y. The
// serial weights kernel is one thread, the parallel one is one 256-thread block, and wsum uses
// 4096 / 256 = 16 blocks, covering n rather than n * n_hc.
TEST(HyperConnectionGeometry, GridsFollowStreamsTokensAndOneBlockForThePreMix) {
  const KernelCatalogHandle h = catalog_handle();
  const struct {
    std::function<CatalogStatus()> call;
    Geometry expected;
  } cases[] = {
      {[&] { return kernel_catalog_hc_init(h, nullptr, nullptr, nullptr, 4096, 4); },
       {"kernel_hc_init", 64, 1, 1, 256, 1, 1}},
      {[&] { return kernel_catalog_hc_init_batch(h, nullptr, nullptr, nullptr, 4096, 4, 100); },
       {"kernel_hc_init_batch", 6400, 1, 1, 256, 1, 1}},
      {[&] {
         return kernel_catalog_hc_pre_fused(h, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                            nullptr, nullptr, 4096, 4, 1e-6f);
       },
       {"kernel_hc_pre_fused", 1, 1, 1, 256, 1, 1}},
      {[&] { return pre_batch_call(h, 4096, 4, 24, 9); },
       {"kernel_hc_pre_fused_batch", 9, 1, 1, 256, 1, 1}},
      {[&] {
         return kernel_catalog_hc_post(h, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                       4096, 4);
       },
       {"kernel_hc_post", 64, 1, 1, 256, 1, 1}},
      {[&] { return post_batch_call(h, 4096, 4, 24, 7); },
       {"kernel_hc_post_batch", 64, 7, 1, 256, 1, 1}},
      {[&] {
         return kernel_catalog_output_hc_weights_serial(h, nullptr, nullptr, nullptr, nullptr,
                                                        nullptr, nullptr, 4096, 4, 1e-6f);
       },
       {"kernel_output_hc_weights_serial", 1, 1, 1, 1, 1, 1}},
      {[&] {
         return kernel_catalog_output_hc_weights_parallel(h, nullptr, nullptr, nullptr, nullptr,
                                                          nullptr, nullptr, 4096, 4, 1e-6f);
       },
       {"kernel_output_hc_weights_parallel", 1, 1, 1, 256, 1, 1}},
      {[&] { return kernel_catalog_hc_wsum(h, nullptr, nullptr, nullptr, nullptr, 4096, 4); },
       {"kernel_hc_wsum", 16, 1, 1, 256, 1, 1}},
  };
  for (const auto& c : cases) {
    RecordOnly record;
    // The expected geometry is streamed into the failure message, so the failing case can be
    // identified.
    ASSERT_EQ(c.call(), 0) << c.expected << ": " << last_error_text();
    const auto launches = record.take();
    ASSERT_EQ(launches.size(), 1u);
    EXPECT_EQ(geometry_of(launches[0]), c.expected);
  }
}

// In the in-place case, stream 0 already holds the embedding and the other streams are zero. The
// same buffer is passed as output and input, so every stream must still end up equal to the
// embedding.
TEST(HyperConnectionInit, EveryStreamStartsAsTheEmbeddingEvenInPlace) {
  const int n = 300, n_hc = 4, tokens = 3;
  const auto embeddings = random_floats(size_t(n) * tokens, 11);
  std::vector<float> in_place(size_t(n) * n_hc, 0.0f);
  std::copy(embeddings.begin(), embeddings.begin() + n, in_place.begin());
  DeviceBuffer<float> state(in_place), batch(size_t(n) * n_hc * tokens), emb(embeddings);
  const KernelCatalogHandle h = catalog_handle();
  ASSERT_EQ(kernel_catalog_hc_init(h, nullptr, state.get(), state.get(), n, n_hc), 0);
  ASSERT_EQ(kernel_catalog_hc_init_batch(h, nullptr, batch.get(), emb.get(), n, n_hc, tokens), 0);
  const auto got = state.read(), got_batch = batch.read();
  for (int t = 0; t < tokens; ++t) {
    for (int s = 0; s < n_hc; ++s) {
      for (int i = 0; i < n; ++i) {
        const float want = embeddings[size_t(t) * n + i];
        // The single-token init copies only token 0's embedding, so only that token is checked
        // against state.
        if (t == 0) {
          ASSERT_EQ(got[size_t(s) * n + i], want) << s << "," << i;
        }
        // Batch layout is token, then stream, then element: index (t*n_hc + s)*n + i.
        ASSERT_EQ(got_batch[(size_t(t) * n_hc + s) * n + i], want) << t << "," << s << "," << i;
      }
    }
  }
}

// Double-precision logistic function, used for the reference values below.
double sigmoid_d(double v) { return 1.0 / (1.0 + std::exp(-v)); }

// The split of one token from its logits, as the published hyper-connections define it.
std::vector<double> reference_split(const float* logits, const std::vector<float>& scale,
                                    const std::vector<float>& base, int n_hc) {
  // The reference split uses the library's kHcEps; the eps passed to the kernels is used only in
  // the RMS normalisation.
  const double eps = kHcEps;
  std::vector<double> split(hc_mix_dimension(n_hc));
  for (int s = 0; s < n_hc; ++s) {
    // The first n_hc entries are pre weights, shifted up by eps.
    split[s] = sigmoid_d(double(scale[0]) * logits[s] + base[s]) + eps;
    // The next n_hc entries are post weights, ranging over 0..2.
    split[n_hc + s] = 2.0 * sigmoid_d(double(scale[1]) * logits[n_hc + s] + base[n_hc + s]);
  }
  // The combination starts as a row-wise softmax of the last n_hc * n_hc logits, plus eps. For 4
  // streams, mix is 4 + 4 + 16 = 24.
  std::vector<double> m(size_t(n_hc) * n_hc);
  for (int r = 0; r < n_hc; ++r) {
    double total = 0;
    for (int c = 0; c < n_hc; ++c) {
      const int k = 2 * n_hc + r * n_hc + c;
      total += (m[r * n_hc + c] = std::exp(double(scale[2]) * logits[k] + base[k]));
    }
    for (int c = 0; c < n_hc; ++c) m[r * n_hc + c] = m[r * n_hc + c] / total + eps;
  }
  // Divides each row, or each column, by its sum. The sum starts at eps, so a zero line cannot
  // divide by zero.
  auto normalise = [&](bool rows) {
    for (int a = 0; a < n_hc; ++a) {
      double sum = eps;
      for (int b = 0; b < n_hc; ++b) sum += rows ? m[a * n_hc + b] : m[b * n_hc + a];
      for (int b = 0; b < n_hc; ++b) (rows ? m[a * n_hc + b] : m[b * n_hc + a]) /= sum;
    }
  };
  // Columns are normalised first, then the loop adds iterations - 1 rounds of rows followed by
  // columns. The last step is always a column pass, so column sums are the ones closest to 1.
  normalise(false);
  for (int i = 1; i < kHcSinkhornIterations; ++i) {
    normalise(true);
    normalise(false);
  }
  // The combination occupies the split from index 2*n_hc onward, after the pre and post weights.
  std::copy(m.begin(), m.end(), split.begin() + 2 * n_hc);
  return split;
}

struct HcShape {
  // Embedding size, stream count and token count for one run of the pre test.
  int n, n_hc, tokens;
};

TEST(HyperConnectionPre, SplitAndNormalisedBlockInputMatchTheReference) {
  // Cases include one stream with a mix of 3, and an odd n of 513 with three streams.
  for (const HcShape& shape : {HcShape{300, 4, 3}, HcShape{64, 1, 2}, HcShape{513, 3, 2}}) {
    const int n = shape.n, n_hc = shape.n_hc, tokens = shape.tokens;
    const int mix = hc_mix_dimension(n_hc);
    SCOPED_TRACE(n_hc);
    const float eps = 1e-6f;
    // States are token-major, then stream, then element, the same layout the batch init writes.
    const auto states = random_floats(size_t(tokens) * n_hc * n, 21);
    const auto logits = random_floats(size_t(tokens) * mix, 22);
    const auto scale = random_floats(3, 23, 0.5f, 1.5f), base = random_floats(mix, 24, -1.f, 1.f);
    const auto weight = random_floats(n, 25, 0.5f, 1.5f);
    DeviceBuffer<float> d_states(states), d_logits(logits), d_scale(scale), d_base(base),
        d_weight(weight), input(n), split(mix), inputs(size_t(tokens) * n),
        splits(size_t(tokens) * mix);
    const KernelCatalogHandle h = catalog_handle();
    ASSERT_EQ(kernel_catalog_hc_pre_fused(h, nullptr, input.get(), split.get(), d_states.get(),
                                          d_logits.get(), d_scale.get(), d_base.get(),
                                          d_weight.get(), n, n_hc, eps),
              0);
    ASSERT_EQ(kernel_catalog_hc_pre_fused_batch(
                  h, nullptr, inputs.get(), splits.get(), d_states.get(), d_logits.get(),
                  d_scale.get(), d_base.get(), d_weight.get(), n, n_hc, mix, tokens, eps),
              0);
    std::vector<double> want_inputs, want_splits;
    for (int t = 0; t < tokens; ++t) {
      const auto split_t = reference_split(&logits[size_t(t) * mix], scale, base, n_hc);
      want_splits.insert(want_splits.end(), split_t.begin(), split_t.end());
      std::vector<double> x(n);
      double squares = 0;
      for (int i = 0; i < n; ++i) {
        // The block input is the pre-weighted sum of the streams, then RMS-normalised with eps and
        // scaled by weight.
        for (int s = 0; s < n_hc; ++s) x[i] += split_t[s] * states[(size_t(t) * n_hc + s) * n + i];
        squares += x[i] * x[i];
      }
      const double inverse_rms = 1.0 / std::sqrt(squares / n + eps);
      for (int i = 0; i < n; ++i) want_inputs.push_back(x[i] * inverse_rms * weight[i]);
    }
    EXPECT_LT(normalised_error(splits.read(), want_splits), 1e-5);
    EXPECT_LT(normalised_error(inputs.read(), want_inputs), 1e-5);
    // The single-token kernel reads from the start of the same states and logits, so it must equal
    // token 0's batch result.
    const std::vector<double> first_split(want_splits.begin(), want_splits.begin() + mix);
    const std::vector<double> first_input(want_inputs.begin(), want_inputs.begin() + n);
    EXPECT_LT(normalised_error(split.read(), first_split), 1e-5);
    EXPECT_LT(normalised_error(input.read(), first_input), 1e-5);
  }
}

// Logits span -4..4, with scale 1, base 0 and weight 1. Rows get a 1e-3 tolerance and columns
// 1e-5, because the reference's last normalisation pass is over columns.
TEST(HyperConnectionPre, CombinationIsNearlyDoublyStochastic) {
  const int n_hc = 4, mix = hc_mix_dimension(n_hc), n = 32;
  const auto logits = random_floats(mix, 31, -4.0f, 4.0f);
  DeviceBuffer<float> d_states(random_floats(size_t(n_hc) * n, 32)), d_logits(logits),
      d_scale(std::vector<float>{1, 1, 1}), d_base{std::vector<float>(mix)},
      d_weight{std::vector<float>(n, 1.0f)}, input(n), split(mix);
  ASSERT_EQ(kernel_catalog_hc_pre_fused(catalog_handle(), nullptr, input.get(), split.get(),
                                        d_states.get(), d_logits.get(), d_scale.get(), d_base.get(),
                                        d_weight.get(), n, n_hc, 1e-6f),
            0);
  const auto got = split.read();
  for (int a = 0; a < n_hc; ++a) {
    double row = 0, column = 0;
    for (int b = 0; b < n_hc; ++b) {
      row += got[2 * n_hc + a * n_hc + b];
      column += got[2 * n_hc + b * n_hc + a];
    }
    EXPECT_NEAR(row, 1.0, 1e-3) << "row " << a;
    EXPECT_NEAR(column, 1.0, 1e-5) << "column " << a;
  }
}

// next[s][i] = post[s] * output[i] + the sum over u of comb[u][s] * state[u][i], so column s of
// the combination feeds stream s. The single-token call is given pointers n_hc and 2*n_hc into
// token 0's split.
TEST(HyperConnectionPost, NextStreamsMixOutputAndCombinedStreams) {
  const int n = 300, n_hc = 4, tokens = 2, mix = hc_mix_dimension(n_hc);
  const auto outputs = random_floats(size_t(tokens) * n, 41);
  const auto states = random_floats(size_t(tokens) * n_hc * n, 42);
  const auto splits = random_floats(size_t(tokens) * mix, 43, 0.0f, 1.0f);
  DeviceBuffer<float> d_out(outputs), d_states(states), d_splits(splits), next(size_t(n_hc) * n),
      next_batch(states.size());
  const KernelCatalogHandle h = catalog_handle();
  ASSERT_EQ(kernel_catalog_hc_post(h, nullptr, next.get(), d_out.get(), d_states.get(),
                                   d_splits.get() + n_hc, d_splits.get() + 2 * n_hc, n, n_hc),
            0);
  ASSERT_EQ(kernel_catalog_hc_post_batch(h, nullptr, next_batch.get(), d_out.get(), d_states.get(),
                                         d_splits.get(), n, n_hc, mix, tokens),
            0);
  std::vector<double> want;
  for (int t = 0; t < tokens; ++t) {
    const float* split = &splits[size_t(t) * mix];
    for (int s = 0; s < n_hc; ++s) {
      for (int i = 0; i < n; ++i) {
        double v = double(split[n_hc + s]) * outputs[size_t(t) * n + i];
        for (int u = 0; u < n_hc; ++u) {
          v += double(split[2 * n_hc + u * n_hc + s]) * states[(size_t(t) * n_hc + u) * n + i];
        }
        want.push_back(v);
      }
    }
  }
  // Both outputs must be within 1e-6; the single-token result is compared with the first n_hc * n
  // values.
  EXPECT_LT(normalised_error(next_batch.read(), want), 1e-6);
  EXPECT_LT(normalised_error(next.read(),
                             std::vector<double>(want.begin(), want.begin() + size_t(n_hc) * n)),
            1e-6);
}

// With zero post weights and an identity combination, each stream is 0 * output + 1 * itself.
// Exact float equality is therefore expected, and the random output must have no effect.
TEST(HyperConnectionPost, ZeroPostWeightsAndIdentityCombinationKeepTheState) {
  const int n = 100, n_hc = 3;
  const auto states = random_floats(size_t(n_hc) * n, 44);
  std::vector<float> post(n_hc, 0.0f), identity(size_t(n_hc) * n_hc, 0.0f);
  for (int s = 0; s < n_hc; ++s) identity[s * n_hc + s] = 1.0f;
  DeviceBuffer<float> d_states(states), d_out(random_floats(n, 45)), d_post(post),
      d_identity(identity), next(states.size());
  ASSERT_EQ(kernel_catalog_hc_post(catalog_handle(), nullptr, next.get(), d_out.get(),
                                   d_states.get(), d_post.get(), d_identity.get(), n, n_hc),
            0);
  EXPECT_EQ(next.read(), states);
}

// rho is the RMS of all n * n_hc state values, plus eps inside the root. Weight s is sigmoid(scale
// * (projection row s · state) / rho + base[s]) + 1e-6. The serial and parallel kernels must agree
// with this, and wsum is fed the parallel kernel's device output.
TEST(HyperConnectionOutput, BothWeightKernelsAndTheWeightedSumMatchTheReference) {
  for (const int n_hc : {4, 2}) {
    SCOPED_TRACE(n_hc);
    const int n = 700;
    const size_t flat = size_t(n) * n_hc;
    const float eps = 1e-6f;
    const auto state = random_floats(flat, 51);
    const auto projection = random_floats(flat * n_hc, 52, -0.05f, 0.05f);
    const auto scale = random_floats(1, 53, 0.5f, 2.0f), base = random_floats(n_hc, 54);
    DeviceBuffer<float> d_state(state), d_projection(projection), d_scale(scale), d_base(base),
        serial(n_hc), parallel(n_hc), hidden(n);
    const KernelCatalogHandle h = catalog_handle();
    ASSERT_EQ(kernel_catalog_output_hc_weights_serial(h, nullptr, serial.get(), d_state.get(),
                                                      d_projection.get(), d_scale.get(),
                                                      d_base.get(), n, n_hc, eps),
              0);
    ASSERT_EQ(kernel_catalog_output_hc_weights_parallel(h, nullptr, parallel.get(), d_state.get(),
                                                        d_projection.get(), d_scale.get(),
                                                        d_base.get(), n, n_hc, eps),
              0);
    ASSERT_EQ(
        kernel_catalog_hc_wsum(h, nullptr, hidden.get(), d_state.get(), parallel.get(), n, n_hc),
        0);
    double squares = 0;
    for (float f : state) squares += double(f) * f;
    const double rho = std::sqrt(squares / double(flat) + eps);
    std::vector<double> want_weights;
    for (int s = 0; s < n_hc; ++s) {
      double dot = 0;
      for (size_t j = 0; j < flat; ++j) dot += double(projection[s * flat + j]) * state[j];
      want_weights.push_back(sigmoid_d(scale[0] * dot / rho + base[s]) + 1e-6);
    }
    EXPECT_LT(normalised_error(serial.read(), want_weights), 1e-5);
    EXPECT_LT(normalised_error(parallel.read(), want_weights), 1e-5);
    std::vector<double> want_hidden(n);
    for (int i = 0; i < n; ++i) {
      // hidden[i] = the sum over s of weight[s] * state[s][i], the weighted mix of the streams.
      for (int s = 0; s < n_hc; ++s) want_hidden[i] += want_weights[s] * state[size_t(s) * n + i];
    }
    EXPECT_LT(normalised_error(hidden.read(), want_hidden), 1e-5);
  }
}

}  // namespace
}  // namespace parvelin::kernels
