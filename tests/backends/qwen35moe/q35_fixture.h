// Fixtures of the Qwen kernel tests: device buffers, seeded inputs, 4-bit matrices decoded by the
// host decoder, and double-precision references of the shared arithmetic (Q8, RMSNorm).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "gpu/device_buffer.h"
#include "gpu/emu/control.h"
#include "gpu/hip.h"
#include "storage/decode.h"
#include "storage/fp4_layout.h"
#include "support/fp4_encode.h"

namespace parvelin::qwen35moe::testing {

using gpu::testing::DeviceBuffer;

inline std::vector<float> random_values(size_t count, uint32_t seed, float lo = -1.0f,
                                        float hi = 1.0f) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(lo, hi);
  std::vector<float> values(count);
  for (float& v : values) v = dist(rng);
  return values;
}

inline double silu(double x) { return x / (1.0 + std::exp(-x)); }
inline double sigmoid(double x) { return 1.0 / (1.0 + std::exp(-x)); }

// A rows x cols matrix of 4-bit blocks and the values the host decoder reads from it.
struct Fp4Matrix {
  std::vector<uint8_t> bytes;  // row-major blocks
  std::vector<float> values;   // decoded, row-major
  int rows = 0;
  int cols = 0;
  bool fast = true;
};

inline Fp4Matrix make_fp4_matrix(int rows, int cols, bool fast, uint32_t seed) {
  Fp4Matrix m;
  m.rows = rows;
  m.cols = cols;
  m.fast = fast;
  const std::vector<float> source = random_values(static_cast<size_t>(rows) * cols, seed, -3, 3);
  m.bytes = fast ? parvelin::testing::encode_rocmfp4_fast(source)
                 : parvelin::testing::encode_rocmfp4(source);
  auto decoded = decode_to_f32_vec(fast ? GgmlType::ROCmFP4_FAST : GgmlType::ROCmFP4, m.bytes,
                                   static_cast<uint64_t>(rows) * cols);
  EXPECT_TRUE(decoded);
  if (decoded) m.values = *decoded;
  return m;
}

inline std::vector<uint8_t> tiled_bytes(const Fp4Matrix& m) {
  return parvelin::testing::tile16_from_rows(
      m.bytes, m.rows, m.cols / 32, m.fast ? fp4::kRocmFp4FastBlockBytes : fp4::kRocmFp4BlockBytes);
}

// A vector in Q8 as the host would hold it, with its dequantised values.
struct Q8Vector {
  std::vector<int8_t> values;
  std::vector<float> scales;
  std::vector<double> dequantised;
};

inline Q8Vector quantize_q8(const std::vector<float>& x) {
  Q8Vector q;
  q.values.resize(x.size());
  q.dequantised.resize(x.size());
  for (size_t g = 0; g < x.size() / 32; ++g) {
    float amax = 0.0f;
    for (size_t i = 0; i < 32; ++i) amax = std::max(amax, std::fabs(x[g * 32 + i]));
    const float scale = amax / 127.0f;
    q.scales.push_back(scale);
    for (size_t i = 0; i < 32; ++i) {
      const size_t at = g * 32 + i;
      q.values[at] = static_cast<int8_t>(scale != 0 ? std::lround(x[at] / scale) : 0);
      q.dequantised[at] = static_cast<double>(q.values[at]) * scale;
    }
  }
  return q;
}

// rows x cols matrix (row-major doubles of m.values) times each token's dequantised row.
inline std::vector<double> reference_product(const Fp4Matrix& m, const std::vector<double>& x,
                                             int tokens) {
  std::vector<double> out(static_cast<size_t>(tokens) * m.rows);
  for (int t = 0; t < tokens; ++t) {
    for (int r = 0; r < m.rows; ++r) {
      double sum = 0;
      for (int c = 0; c < m.cols; ++c) {
        sum += static_cast<double>(m.values[static_cast<size_t>(r) * m.cols + c]) *
               x[static_cast<size_t>(t) * m.cols + c];
      }
      out[static_cast<size_t>(t) * m.rows + r] = sum;
    }
  }
  return out;
}

// Every value within tolerance x (1 + |expected|).
inline void expect_near_all(const std::vector<float>& got, const std::vector<double>& expected,
                            double tolerance) {
  ASSERT_EQ(got.size(), expected.size());
  int reported = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    const double bound = tolerance * (1.0 + std::fabs(expected[i]));
    if (!(std::fabs(got[i] - expected[i]) <= bound) && reported++ < 5) {
      ADD_FAILURE() << "value " << i << ": got " << got[i] << ", expected " << expected[i];
    }
  }
}

// A kernel's Q8 output against the exact values it quantised: each group's scale is its largest
// magnitude / 127 and each value is within half a step (plus float noise) of the exact one.
inline void expect_q8_of(const std::vector<int8_t>& q8, const std::vector<float>& scales,
                         const std::vector<double>& exact, double relative = 1e-4) {
  ASSERT_EQ(q8.size(), exact.size());
  ASSERT_EQ(scales.size(), exact.size() / 32);
  int reported = 0;
  for (size_t g = 0; g < scales.size(); ++g) {
    double amax = 0;
    for (size_t i = 0; i < 32; ++i) amax = std::max(amax, std::fabs(exact[g * 32 + i]));
    const double noise = relative * amax + 1e-30;
    if (std::fabs(scales[g] - amax / 127.0) > noise / 127.0 + 1e-12 && reported++ < 5) {
      ADD_FAILURE() << "group " << g << ": scale " << scales[g] << ", expected " << amax / 127.0;
    }
    for (size_t i = 0; i < 32; ++i) {
      const size_t at = g * 32 + i;
      const double error = std::fabs(q8[at] * static_cast<double>(scales[g]) - exact[at]);
      if (error > 0.5 * scales[g] + noise && reported++ < 5) {
        ADD_FAILURE() << "value " << at << ": q " << int{q8[at]} << " x " << scales[g]
                      << " is not nearest to " << exact[at];
      }
    }
  }
}

inline std::vector<double> to_double(const std::vector<float>& v) {
  return std::vector<double>(v.begin(), v.end());
}

// Geometry of the single launch recorded since the last call.
struct Geometry {
  dim3 grid;
  dim3 block;
};

inline Geometry only_launch() {
  const auto records = emu::take_launch_records();
  EXPECT_EQ(records.size(), 1u);
  if (records.empty()) return {};
  return {records.back().grid, records.back().block};
}

class Q35KernelTest : public gpu::testing::EmulatedDeviceTest {};

}  // namespace parvelin::qwen35moe::testing
