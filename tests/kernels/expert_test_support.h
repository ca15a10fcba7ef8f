// Fixtures for the expert-kernel tests: experts whose two matrices sit at byte offsets from
// their own device allocation, found through a device table of base addresses, and Q8_K input
// rows with their reference values.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <vector>

#include "quant_test_support.h"

namespace parvelin::kernels::quant_testing {

// experts x {first, second} packed matrices; each expert's bytes are [pad][first][second] in
// its own allocation, so the offsets and the table are both exercised.
struct DeviceExperts {
  std::vector<std::vector<uint8_t>> first, second;
  std::vector<std::unique_ptr<DeviceBuffer<uint8_t>>> memory;
  std::unique_ptr<DeviceBuffer<uint64_t>> table;
  uint64_t first_offset = 0, second_offset = 0;
};

inline constexpr uint64_t kExpertPad = 96;

inline DeviceExperts make_device_experts(
    int experts, const std::function<std::vector<uint8_t>(uint32_t seed)>& make) {
  DeviceExperts d;
  std::vector<uint64_t> bases;
  for (int e = 0; e < experts; ++e) {
    d.first.push_back(make(1000 + 2 * e));
    d.second.push_back(make(1001 + 2 * e));
    std::vector<uint8_t> bytes(kExpertPad, 0xee);
    bytes.insert(bytes.end(), d.first.back().begin(), d.first.back().end());
    bytes.insert(bytes.end(), d.second.back().begin(), d.second.back().end());
    d.memory.push_back(std::make_unique<DeviceBuffer<uint8_t>>(bytes));
    bases.push_back(reinterpret_cast<uint64_t>(d.memory.back()->get()));
  }
  d.table = std::make_unique<DeviceBuffer<uint64_t>>(bases);
  d.first_offset = kExpertPad;
  d.second_offset = kExpertPad + d.first[0].size();
  return d;
}

inline std::vector<uint8_t> random_q2k(int rows, int cols, uint32_t seed) {
  return random_blocks(static_cast<size_t>(rows) * cols / 256, kQ2KBlockBytes,
                       {q2k::kD, q2k::kDmin}, seed);
}

inline double q2k_matrix_value(const std::vector<uint8_t>& bytes, int cols, int r, int c) {
  const size_t e = static_cast<size_t>(r) * cols + c;
  return q2k_value(&bytes[(e / 256) * kQ2KBlockBytes], static_cast<int>(e % 256));
}

// out[r] = sum_c W[r][c] v(c) in double, W given by its element decoder.
inline std::vector<double> reference_product(const std::function<double(int r, int c)>& w,
                                             const std::function<double(int c)>& v, int rows,
                                             int cols) {
  std::vector<double> out(rows, 0.0);
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < cols; ++c) out[r] += w(r, c) * v(c);
  }
  return out;
}

// Q8_K rows: random quants in -127..127, a random scale, and the sums of 16 quants.
inline std::vector<uint8_t> random_q8k_rows(int rows, int cols, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> quant(-127, 127);
  std::uniform_real_distribution<float> scale(0.002f, 0.02f);
  const size_t blocks = static_cast<size_t>(rows) * cols / 256;
  std::vector<uint8_t> data(blocks * kQ8KBlockBytes);
  for (size_t b = 0; b < blocks; ++b) {
    uint8_t* block = &data[b * kQ8KBlockBytes];
    const float d = scale(rng);
    std::memcpy(block + q8k::kD, &d, 4);
    for (int g = 0; g < 16; ++g) {
      int16_t sum = 0;
      for (int i = 0; i < 16; ++i) {
        const auto q = static_cast<int8_t>(quant(rng));
        block[q8k::kQs + 16 * g + i] = static_cast<uint8_t>(q);
        sum = static_cast<int16_t>(sum + q);
      }
      std::memcpy(block + q8k::kBsums + 2 * g, &sum, 2);
    }
  }
  return data;
}

// Value c of Q8_K row r.
inline double q8k_row_value(const std::vector<uint8_t>& rows, int cols, int r, int c) {
  const size_t e = static_cast<size_t>(r) * cols + c;
  return q8k_value(&rows[(e / 256) * kQ8KBlockBytes], static_cast<int>(e % 256));
}

inline double silu(double v) { return v / (1.0 + std::exp(-v)); }

}  // namespace parvelin::kernels::quant_testing
