// Full-attention kernels against a double reference: 16 query heads over 2 key/value heads of
// 256, query head h on kv head h / 8, scale 1/16, caches of 512 values per row.
#include "backends/qwen35moe/gpu/q35_kernels.h"
#include "gpu/float16_bits.h"
#include "q35_fixture.h"

namespace parvelin::qwen35moe::testing {
namespace {

// kHeads query heads of kDim values each, and kRow = 2 key/value heads × 256, so one cache row
// holds both kv heads side by side with kv head j starting at offset j × 256.
constexpr int kHeads = 16, kDim = 256, kRow = 512;

// A cache of `rows` rows in F16 or f32 and the values it holds.
struct Cache {
  // Raw F16 bit patterns of the same values, used for the F16 cache kernels.
  std::vector<uint16_t> half;
  // The f32 form, already rounded through F16, used for the f32 cache kernels.
  std::vector<float> single;
  // The same values widened to double for the reference.
  std::vector<double> values;
};

// Draws rows × 512 values in [-2, 2] and rounds each through F16, so the F16 and f32 buffers hold
// identical numbers and a single reference checks both cache types; e.g. 41 rows give 20992
// values.
Cache make_cache(int rows, uint32_t seed) {
  Cache c;
  // The size_t cast is applied before the multiply, so the product is computed in size_t and not
  // in int.
  c.single = random_values(static_cast<size_t>(rows) * kRow, seed, -2, 2);
  for (float& v : c.single) {
    c.half.push_back(float16::float_to_half_bits(v));
    v = float16::half_bits_to_float(c.half.back());  // both forms hold the same values
  }
  c.values = to_double(c.single);
  return c;
}

// softmax(q . k / 16) v over rows 0 .. last for each head; q is 16 x 256.
std::vector<double> attention(const float* q, const Cache& k, const Cache& v, int last) {
  // Head-major output: head h owns entries h × 256 .. h × 256 + 255, 4096 in all.
  std::vector<double> out(kHeads * kDim);
  for (int h = 0; h < kHeads; ++h) {
    // Grouped mapping: query heads 0..7 read kv head 0 and heads 8..15 read kv head 1.
    const int kv = h / 8;
    std::vector<double> scores(last + 1);
    // The largest score is subtracted before exp, so every exponential is at most 1; the softmax
    // itself does not change.
    double largest = -INFINITY;
    for (int p = 0; p <= last; ++p) {
      double dot = 0;
      for (int d = 0; d < kDim; ++d) dot += q[h * kDim + d] * k.values[p * kRow + kv * kDim + d];
      // Dividing by 16 is the 1/sqrt(256) scale.
      scores[p] = dot / 16;
      largest = std::max(largest, scores[p]);
    }
    double sum = 0;
    // Each score is overwritten with its unnormalised weight while the sum accumulates; the
    // division by that sum happens once per output at the end of the value loop.
    for (double& s : scores) sum += s = std::exp(s - largest);
    for (int d = 0; d < kDim; ++d) {
      double acc = 0;
      for (int p = 0; p <= last; ++p) acc += scores[p] * v.values[p * kRow + kv * kDim + d];
      out[h * kDim + d] = acc / sum;
    }
  }
  return out;
}

// Multiplies each attention output by the sigmoid of the gate value at the same index; this is
// what the Q8 outputs of the split kernels must encode.
std::vector<double> gated(const std::vector<double>& out, const std::vector<float>& gate) {
  std::vector<double> g(out.size());
  for (size_t i = 0; i < out.size(); ++i) g[i] = out[i] * sigmoid(gate[i]);
  return g;
}

// RMSNorm x weight, then the NeoX rotation of the first 64 dimensions with base 10000000.
std::vector<double> norm_rotate(const float* x, const std::vector<float>& weight, int position) {
  double squares = 0;
  // Squares are summed in double so the reference adds no float rounding of its own.
  for (int d = 0; d < kDim; ++d) squares += double{x[d]} * x[d];
  // Inverse RMS with epsilon 1e-6; for a row of all ones it is 1/sqrt(1 + 1e-6).
  const double inverse = 1 / std::sqrt(squares / kDim + 1e-6);
  std::vector<double> y(kDim);
  for (int d = 0; d < kDim; ++d) y[d] = x[d] * inverse * weight[d];
  // Starting from a copy leaves dimensions 64..255 normalised but unrotated.
  std::vector<double> out = y;
  // NeoX pairing: dimension i rotates with i + 32 for i < 32, covering the first 64 dimensions;
  // for i = 0 the angle is just the position, e.g. 37 radians.
  for (int i = 0; i < 32; ++i) {
    const double angle = position * std::pow(10000000.0, -2.0 * i / 64);
    out[i] = y[i] * std::cos(angle) - y[i + 32] * std::sin(angle);
    out[i + 32] = y[i + 32] * std::cos(angle) + y[i] * std::sin(angle);
  }
  return out;
}

// The bool parameter selects an F16 cache (true) or an f32 cache (false).
class PrepareTest : public Q35KernelTest, public ::testing::WithParamInterface<bool> {};

TEST_P(PrepareTest, NormalisesRotatesSplitsTheGateAndStoresTheCacheRow) {
  const bool f16 = GetParam();
  // Position 37 lies inside a capacity of 40 rows, so only row 37 may be written.
  const int position = 37, capacity = 40;
  // 16 heads × 512: each head's 256 query values are followed by its 256 gate values, as the
  // reference slicing below shows.
  const auto qg = random_values(8192, 1, -3, 3);
  // One token's keys and values: 2 kv heads × 256.
  const auto k = random_values(512, 2, -3, 3);
  const auto v = random_values(512, 3, -3, 3);
  const auto q_norm = random_values(256, 4, 0.5f, 1.5f);
  const auto k_norm = random_values(256, 5, 0.5f, 1.5f);
  DeviceBuffer<float> d_qg(qg), d_k(k), d_v(v), d_qn(q_norm), d_kn(k_norm), d_q(4096), d_gate(4096);
  // Both caches start zeroed, so the final loop can prove that no row but the target one was
  // touched.
  const size_t cache_bytes = static_cast<size_t>(capacity) * kRow * (f16 ? 2 : 4);
  DeviceBuffer<uint8_t> d_kc(std::vector<uint8_t>(cache_bytes, 0)),
      d_vc(std::vector<uint8_t>(cache_bytes, 0));
  const auto launch = f16 ? launch_q35_kernel_prepare_full_attention<true>
                          : launch_q35_kernel_prepare_full_attention<false>;
  ASSERT_EQ(launch(18, 256, nullptr, d_qg.get(), d_k.get(), d_v.get(), d_qn.get(), d_kn.get(),
                   d_q.get(), d_gate.get(), d_kc.get(), d_vc.get(), position, capacity),
            hipSuccess);
  std::vector<double> q_expected, gate_expected;
  for (int h = 0; h < kHeads; ++h) {
    const auto head = norm_rotate(qg.data() + h * 512, q_norm, position);
    q_expected.insert(q_expected.end(), head.begin(), head.end());
    gate_expected.insert(gate_expected.end(), qg.begin() + h * 512 + 256,
                         qg.begin() + h * 512 + 512);
  }
  expect_near_all(d_q.read(), q_expected, 1e-5);
  // Tolerance 0: the gate half is expected to be copied unchanged, not computed.
  expect_near_all(d_gate.read(), gate_expected, 0);
  const auto kc = d_kc.read();
  const auto vc = d_vc.read();
  // Reads element index from the raw cache bytes as F16 or f32; memcpy avoids unaligned or
  // type-punned loads.
  auto cache_value = [&](const std::vector<uint8_t>& bytes, size_t index) {
    if (f16) {
      uint16_t bits;
      std::memcpy(&bits, bytes.data() + 2 * index, 2);
      return double{float16::half_bits_to_float(bits)};
    }
    float value;
    std::memcpy(&value, bytes.data() + 4 * index, 4);
    return double{value};
  };
  // F16 storage gets a looser bound, scaled by 1 + |value| so that large entries are held to a
  // relative error.
  const double tolerance = f16 ? 2e-3 : 1e-5;
  for (int kv = 0; kv < 2; ++kv) {
    const auto key = norm_rotate(k.data() + kv * kDim, k_norm, position);
    for (int d = 0; d < kDim; ++d) {
      // Element of row `position`, kv head kv, dimension d.
      const size_t at = static_cast<size_t>(position) * kRow + kv * kDim + d;
      ASSERT_NEAR(cache_value(kc, at), key[d], tolerance * (1 + std::fabs(key[d])));
      ASSERT_NEAR(cache_value(vc, at), v[kv * kDim + d], tolerance * (1 + std::fabs(v[d])));
    }
  }
  // Row of a byte is byte index / bytes per row, 1024 for F16 and 2048 for f32; e.g. in F16 row 37
  // spans bytes 37888..38911 and every other byte must still be 0.
  for (size_t i = 0; i < kc.size(); ++i) {
    const size_t row = i / (kRow * (f16 ? 2 : 4));
    if (row != static_cast<size_t>(position)) {
      ASSERT_EQ(kc[i], 0) << "byte " << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(CacheTypes, PrepareTest, ::testing::Bool());

TEST_F(Q35KernelTest, GroupedAttentionIsSoftmaxWeightedValuesOverAllPositions) {
  const int position = 40;
  const auto q = random_values(4096, 6, -2, 2);
  // Exactly position + 1 rows, so the kernel must use every row 0..40.
  const Cache k = make_cache(position + 1, 7), v = make_cache(position + 1, 8);
  DeviceBuffer<float> d_q(q), d_out(4096);
  DeviceBuffer<uint16_t> d_k(k.half), d_v(v.half);
  // Two blocks of 32 × 8 threads over F16 caches.
  ASSERT_EQ(launch_q35_kernel_gqa_grouped_f16(2, dim3(32, 8), nullptr, d_out.get(), d_q.get(),
                                              d_k.get(), d_v.get(), position),
            hipSuccess);
  expect_near_all(d_out.read(), attention(q.data(), k, v, position), 1e-5);
}

struct SplitCase {
  int group;  // 4 or 8: split + reduce; 1 or 2: last arriving
  bool f16;
  int keys;
};

class SplitAttentionTest : public Q35KernelTest, public ::testing::WithParamInterface<SplitCase> {};

TEST_P(SplitAttentionTest, MergedChunksEqualAttentionAndTheGatedQ8Output) {
  const SplitCase c = GetParam();
  // Keys are split into chunks of 32, rounded up: 33 keys give 2 chunks and stride 3, 100 give 4,
  // and 1, 5 or 32 give 1.
  const int chunks = (c.keys + 31) / 32, stride = chunks + 1;
  const auto q = random_values(4096, 9, -2, 2);
  const auto gate = random_values(4096, 10, -3, 3);
  const Cache k = make_cache(c.keys, 11), v = make_cache(c.keys, 12);
  DeviceBuffer<float> d_q(q), d_gate(gate), d_out(4096), d_partials(16 * stride * 258),
      d_scales(128);
  DeviceBuffer<int8_t> d_q8(4096);
  DeviceBuffer<uint16_t> d_kh(k.half), d_vh(v.half);
  DeviceBuffer<float> d_kf(k.single), d_vf(v.single);
  // Sixteen counters start at zero; the final check requires the kernels to leave them at zero
  // again.
  DeviceBuffer<unsigned int> d_counters(std::vector<unsigned int>(16, 0));
  // Both cache forms are uploaded, and the one matching c.f16 is passed as an untyped pointer.
  const void* keys = c.f16 ? static_cast<const void*>(d_kh.get()) : d_kf.get();
  const void* values = c.f16 ? static_cast<const void*>(d_vh.get()) : d_vf.get();
  // Grid x covers the chunks and y covers 16 / group head groups: group 4 gives 4, 8 gives 2, 2
  // gives 8 and 1 gives 16.
  const dim3 grid(chunks, 16 / c.group);
  hipError_t status = hipSuccess;
  // Groups of 4 or 8 take two launches, split into partials and then a reduce that writes out, Q8
  // and scales; groups 1 and 2 take one launch that merges inside it.
  if (c.group >= 4) {
    using Split = hipError_t (*)(dim3, dim3, hipStream_t, const float*, const void*, const void*,
                                 float*, int, int);
    // Template arguments must be constants, so each runtime combination picks one explicit
    // instantiation.
    const Split split =
        c.group == 4
            ? (c.f16 ? launch_q35_kernel_gqa_split<4, true> : launch_q35_kernel_gqa_split<4, false>)
            : (c.f16 ? launch_q35_kernel_gqa_split<8, true>
                     : launch_q35_kernel_gqa_split<8, false>);
    ASSERT_EQ(split(grid, 256, nullptr, d_q.get(), keys, values, d_partials.get(), c.keys, stride),
              hipSuccess);
    status = launch_q35_kernel_gqa_split_reduce_f32(16, 256, nullptr, d_out.get(), d_partials.get(),
                                                    d_gate.get(), d_q8.get(), d_scales.get(),
                                                    chunks, stride);
  } else {
    using Last =
        hipError_t (*)(dim3, dim3, hipStream_t, float*, const float*, const void*, const void*,
                       const float*, float*, int8_t*, float*, unsigned int*, int, int, int);
    const Last last = c.group == 1 ? (c.f16 ? launch_q35_kernel_gqa_split_last_arriver<1, true>
                                            : launch_q35_kernel_gqa_split_last_arriver<1, false>)
                                   : (c.f16 ? launch_q35_kernel_gqa_split_last_arriver<2, true>
                                            : launch_q35_kernel_gqa_split_last_arriver<2, false>);
    status = last(grid, 256, nullptr, d_out.get(), d_q.get(), keys, values, d_gate.get(),
                  d_partials.get(), d_q8.get(), d_scales.get(), d_counters.get(), c.keys, chunks,
                  stride);
  }
  ASSERT_EQ(status, hipSuccess);
  // Waits for the kernels so that execution errors surface here, before any buffer is read.
  ASSERT_EQ(hipDeviceSynchronize(), hipSuccess);
  // The last cached row is keys - 1.
  const auto expected = attention(q.data(), k, v, c.keys - 1);
  expect_near_all(d_out.read(), expected, 1e-5);
  expect_q8_of(d_q8.read(), d_scales.read(), gated(expected, gate));
  EXPECT_EQ(d_counters.read(), std::vector<unsigned int>(16, 0)) << "counters left non-zero";
}

// Covers each group with both cache types, a chunk boundary (32 against 33 keys), a single key and
// key counts that are not multiples of 32.
INSTANTIATE_TEST_SUITE_P(Paths, SplitAttentionTest,
                         ::testing::Values(SplitCase{4, true, 33}, SplitCase{8, false, 100},
                                           SplitCase{4, false, 1}, SplitCase{1, true, 33},
                                           SplitCase{2, false, 97}, SplitCase{1, false, 32},
                                           SplitCase{2, true, 5}));

// The f32 output pointer is nullptr, so only Q8 and scales are produced, and two rounds reuse the
// same counters and partials.
TEST_F(Q35KernelTest, LastArrivingMergeWorksWithoutAnF32OutputAndRepeatedly) {
  // 70 keys need 3 chunks of 32.
  const int keys = 70, chunks = 3;
  const auto q = random_values(4096, 13);
  const auto gate = random_values(4096, 14);
  const Cache k = make_cache(keys, 15), v = make_cache(keys, 16);
  // Partials are sized for 16 × 3 × 258 because stride equals chunks in this test.
  DeviceBuffer<float> d_q(q), d_gate(gate), d_partials(16 * chunks * 258), d_scales(128);
  DeviceBuffer<int8_t> d_q8(4096);
  DeviceBuffer<uint16_t> d_k(k.half), d_v(v.half);
  DeviceBuffer<unsigned int> d_counters(std::vector<unsigned int>(16, 0));
  // The second round passes only if the first round restored every counter to zero.
  for (int round = 0; round < 2; ++round) {
    const hipError_t status = launch_q35_kernel_gqa_split_last_arriver<1, true>(
        dim3(chunks, 16), 256, nullptr, nullptr, d_q.get(), d_k.get(), d_v.get(), d_gate.get(),
        d_partials.get(), d_q8.get(), d_scales.get(), d_counters.get(), keys, chunks, chunks);
    ASSERT_EQ(status, hipSuccess);
    ASSERT_EQ(hipDeviceSynchronize(), hipSuccess);
    expect_q8_of(d_q8.read(), d_scales.read(), gated(attention(q.data(), k, v, keys - 1), gate));
    EXPECT_EQ(d_counters.read(), std::vector<unsigned int>(16, 0));
  }
}

struct PrefillCase {
  bool f16;
  int position;
  int n;
};

class PrefillAttentionTest : public Q35KernelTest,
                             public ::testing::WithParamInterface<PrefillCase> {};

TEST_P(PrefillAttentionTest, EachTokenAttendsCausallyUpToItsOwnPosition) {
  const PrefillCase c = GetParam();
  // Example: position 20 with 3 tokens gives 26 rows.
  const int rows = c.position + c.n + 3;  // capacity beyond the written rows
  // One 4096-value query block per token.
  const auto q = random_values(4096 * c.n, 17, -2, 2);
  const Cache k = make_cache(rows, 18), v = make_cache(rows, 19);
  DeviceBuffer<float> d_q(q), d_out(4096 * c.n), d_kf(k.single), d_vf(v.single);
  DeviceBuffer<uint16_t> d_kh(k.half), d_vh(v.half);
  // Each y block takes up to 8 tokens: 9 tokens give 2 blocks, the second only partly used, and 3
  // give 1.
  const dim3 grid(16, (c.n + 7) / 8);
  const hipError_t status = c.f16 ? launch_q35_kernel_gqa_prefill_wave32_d256<true>(
                                        grid, dim3(32, 8), nullptr, d_out.get(), d_q.get(),
                                        d_kh.get(), d_vh.get(), c.position, c.n, rows)
                                  : launch_q35_kernel_gqa_prefill_wave32_d256<false>(
                                        grid, dim3(32, 8), nullptr, d_out.get(), d_q.get(),
                                        d_kf.get(), d_vf.get(), c.position, c.n, rows);
  ASSERT_EQ(status, hipSuccess);
  std::vector<double> expected;
  for (int t = 0; t < c.n; ++t) {
    // Token t sits at position + t and attends rows 0..position + t; rows past that must be
    // ignored even though the cache holds them.
    const auto o = attention(q.data() + 4096 * t, k, v, c.position + t);
    expected.insert(expected.end(), o.begin(), o.end());
  }
  expect_near_all(d_out.read(), expected, 1e-5);
}

// f32 from position 0 with 9 tokens, and F16 from position 20 with 3 tokens.
INSTANTIATE_TEST_SUITE_P(Sources, PrefillAttentionTest,
                         ::testing::Values(PrefillCase{false, 0, 9}, PrefillCase{true, 20, 3}));

}  // namespace
}  // namespace parvelin::qwen35moe::testing
