// Device buffers and double-precision references of the DeepSeek-4 expert kernels, shared by the
// decode and prefill kernel tests: random values, the 8-bit activation rule, decoded tile16
// MXFP4 rows and random Q4_K matrices.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "gpu/hip.h"
#include "storage/fp4_layout.h"
#include "support/seeded_tensor.h"

namespace parvelin::deepseek4::testing {

// A device copy of host values, freed with the record.
template <class T>
struct Device {
  T* ptr = nullptr;
  size_t count = 0;
  explicit Device(size_t n) : count(n) { EXPECT_EQ(hipMalloc(&ptr, n * sizeof(T)), hipSuccess); }
  explicit Device(const std::vector<T>& v) : Device(v.size()) {
    hipMemcpy(ptr, v.data(), v.size() * sizeof(T), hipMemcpyHostToDevice);
  }
  ~Device() { hipFree(ptr); }
  Device(const Device&) = delete;
  std::vector<T> read() const {
    std::vector<T> v(count);
    hipMemcpy(v.data(), ptr, count * sizeof(T), hipMemcpyDeviceToHost);
    return v;
  }
};

inline std::vector<float> random_values(std::mt19937& rng, size_t n, float spread) {
  std::uniform_real_distribution<float> u(-spread, spread);
  std::vector<float> v(n);
  for (float& x : v) x = u(rng);
  return v;
}

// The values 8-bit activations stand for: groups of 32, scale max|x| / 127, codes rounded half
// away from zero, in single precision like the kernels.
inline std::vector<double> q8_values(const std::vector<float>& x) {
  std::vector<double> out(x.size());
  for (size_t g = 0; g < x.size(); g += 32) {
    float amax = 0.0f;
    for (size_t i = 0; i < 32; ++i) amax = std::max(amax, std::fabs(x[g + i]));
    const float scale = amax / 127.0f;
    const float inverse = scale != 0.0f ? 1.0f / scale : 0.0f;
    for (size_t i = 0; i < 32; ++i) out[g + i] = double(std::round(x[g + i] * inverse)) * scale;
  }
  return out;
}

// Row r of a tile16 MXFP4 matrix of `cols` values a row, decoded.
inline std::vector<double> mxfp4_row(const uint8_t* matrix, uint64_t r, uint64_t cols) {
  std::vector<double> row(cols);
  const uint64_t blocks = cols / 32;
  for (uint64_t b = 0; b < blocks; ++b) {
    const uint8_t* block = matrix + fp4::tile16_block_offset(r, b, blocks, fp4::kMxfp4BlockBytes);
    for (uint32_t i = 0; i < 32; ++i) row[b * 32 + i] = fp4::mxfp4_value(block, i);
  }
  return row;
}

inline double dot(const std::vector<double>& a, const std::vector<double>& b) {
  double s = 0.0;
  for (size_t i = 0; i < a.size(); ++i) s += a[i] * b[i];
  return s;
}

// One Q4_K matrix of random blocks whose values centre near zero.
inline std::vector<uint8_t> q4k_matrix(std::mt19937& rng, uint64_t values) {
  std::vector<uint8_t> out;
  std::uniform_int_distribution<int> byte(0, 255);
  for (uint64_t b = 0; b < values / 256; ++b) {
    parvelin::testing::put_f16(out, 0.004f);
    parvelin::testing::put_f16(out, 0.004f);
    for (int i = 0; i < 12; ++i) out.push_back(uint8_t(byte(rng) & 0x3f));
    for (int i = 0; i < 128; ++i) out.push_back(uint8_t(byte(rng)));
  }
  return out;
}

}  // namespace parvelin::deepseek4::testing
