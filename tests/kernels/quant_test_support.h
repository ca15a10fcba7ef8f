// Fixtures for the quantised-kernel tests: device buffers, random weight blocks, the numpy
// reference of the GGML formats, and CPU reference products.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "gpu/device_math.h"
#include "gpu/emu/control.h"
#include "gpu/hip.h"
#include "kernels/kernel_catalog.h"
#include "kernels/quant_blocks.h"

namespace parvelin::kernels::quant_testing {

// Device memory holding a copy of a host vector; freed on scope exit.
template <class T>
class DeviceBuffer {
 public:
  explicit DeviceBuffer(size_t count) : count_(count) {
    EXPECT_EQ(hipMalloc(reinterpret_cast<void**>(&data_), bytes()), hipSuccess);
    EXPECT_EQ(hipMemset(data_, 0, bytes()), hipSuccess);
  }
  explicit DeviceBuffer(const std::vector<T>& host) : DeviceBuffer(host.size()) {
    EXPECT_EQ(hipMemcpy(data_, host.data(), bytes(), hipMemcpyHostToDevice), hipSuccess);
  }
  DeviceBuffer(const DeviceBuffer&) = delete;
  DeviceBuffer& operator=(const DeviceBuffer&) = delete;
  ~DeviceBuffer() { (void)hipFree(data_); }

  T* get() const { return data_; }
  size_t bytes() const { return count_ * sizeof(T) == 0 ? sizeof(T) : count_ * sizeof(T); }
  std::vector<T> read() const {
    EXPECT_EQ(hipDeviceSynchronize(), hipSuccess);
    std::vector<T> host(count_);
    EXPECT_EQ(hipMemcpy(host.data(), data_, count_ * sizeof(T), hipMemcpyDeviceToHost), hipSuccess);
    return host;
  }

 private:
  size_t count_;
  T* data_ = nullptr;
};

// Launches are checked and recorded, not run, while this lives (geometry cases with huge grids
// stay cheap); afterwards the device is reset, dropping any refused launch's pending fault.
class ScopedRecordOnly {
 public:
  ScopedRecordOnly() {
    emu::set_record_mode(emu::RecordMode::RecordOnly);
    emu::take_launch_records();
  }
  ScopedRecordOnly(const ScopedRecordOnly&) = delete;
  ScopedRecordOnly& operator=(const ScopedRecordOnly&) = delete;
  ~ScopedRecordOnly() { emu::reset(); }
};

inline KernelCatalogHandle catalog_handle() { return reinterpret_cast<KernelCatalogHandle>(1); }

inline std::vector<float> random_floats(size_t n, uint32_t seed, float scale = 1.0f) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> dist(0.0f, scale);
  std::vector<float> v(n);
  for (auto& x : v) x = dist(rng);
  return v;
}

// Random blocks of a format whose super-scales sit at the given offsets: random quant and
// scale bytes, finite modest half-precision scales.
inline std::vector<uint8_t> random_blocks(size_t blocks, int block_bytes,
                                          std::initializer_list<int> half_offsets, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_real_distribution<float> scale(0.001f, 0.02f);
  std::vector<uint8_t> data(blocks * block_bytes);
  for (auto& b : data) b = static_cast<uint8_t>(byte(rng));
  for (size_t b = 0; b < blocks; ++b) {
    for (int offset : half_offsets) {
      const uint16_t h = float_to_half_bits(scale(rng));
      std::memcpy(&data[b * block_bytes + offset], &h, 2);
    }
  }
  return data;
}

enum class WeightType { F32, F16, BF16, Q4K, Q5K, Q6K, Q8_0 };

inline int block_elements(WeightType t) {
  switch (t) {
    case WeightType::Q4K:
    case WeightType::Q5K:
    case WeightType::Q6K:
      return kSuperBlock;
    case WeightType::Q8_0:
      return kQ8GroupSize;
    default:
      return 1;
  }
}

// A random rows x cols matrix of the given type, packed as the kernels read it.
inline std::vector<uint8_t> random_matrix(WeightType t, int rows, int cols, uint32_t seed) {
  const size_t n = static_cast<size_t>(rows) * cols;
  switch (t) {
    case WeightType::Q4K:
      return random_blocks(n / 256, kQ4KBlockBytes, {q4k::kD, q4k::kDmin}, seed);
    case WeightType::Q5K:
      return random_blocks(n / 256, kQ5KBlockBytes, {q5k::kD, q5k::kDmin}, seed);
    case WeightType::Q6K:
      return random_blocks(n / 256, kQ6KBlockBytes, {q6k::kD}, seed);
    case WeightType::Q8_0:
      return random_blocks(n / 32, kQ8_0BlockBytes, {q8_0::kD}, seed);
    default:
      break;
  }
  const auto values = random_floats(n, seed, 0.05f);
  std::vector<uint8_t> out;
  for (float v : values) {
    if (t == WeightType::F32) {
      const uint32_t bits = __builtin_bit_cast(uint32_t, v);
      out.insert(out.end(), reinterpret_cast<const uint8_t*>(&bits),
                 reinterpret_cast<const uint8_t*>(&bits) + 4);
    } else {
      const uint16_t h = t == WeightType::F16
                             ? float_to_half_bits(v)
                             : static_cast<uint16_t>(__builtin_bit_cast(uint32_t, v) >> 16);
      out.push_back(static_cast<uint8_t>(h & 0xff));
      out.push_back(static_cast<uint8_t>(h >> 8));
    }
  }
  return out;
}

// Element (r, c) of a packed matrix, decoded on the host.
inline double matrix_value(WeightType t, const std::vector<uint8_t>& m, int cols, int r, int c) {
  const size_t e = static_cast<size_t>(r) * cols + c;
  switch (t) {
    case WeightType::F32:
      return load_f32(&m[e * 4]);
    case WeightType::F16:
      return half_bits_to_float(load_u16(&m[e * 2]));
    case WeightType::BF16:
      return bf16_bits_to_float(load_u16(&m[e * 2]));
    case WeightType::Q4K:
      return q4k_value(&m[(e / 256) * kQ4KBlockBytes], static_cast<int>(e % 256));
    case WeightType::Q5K:
      return q5k_value(&m[(e / 256) * kQ5KBlockBytes], static_cast<int>(e % 256));
    case WeightType::Q6K:
      return q6k_value(&m[(e / 256) * kQ6KBlockBytes], static_cast<int>(e % 256));
    case WeightType::Q8_0:
      return q8_0_value(&m[(e / 32) * kQ8_0BlockBytes], static_cast<int>(e % 32));
  }
  return 0;
}

// out[r] = sum_c W[r][c] x[c] in double precision.
inline std::vector<double> reference_matvec(WeightType t, const std::vector<uint8_t>& m,
                                            const std::vector<float>& x, int rows, int cols) {
  std::vector<double> out(rows, 0.0);
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < cols; ++c) out[r] += matrix_value(t, m, cols, r, c) * x[c];
  }
  return out;
}

// Runs the numpy reference on `input` and returns what it writes.
inline std::vector<uint8_t> numpy_reference(const std::string& operation, const void* input,
                                            size_t bytes) {
  const auto dir = std::filesystem::temp_directory_path();
  const std::string stem = "parvelin_ref_" + std::to_string(::getpid()) + "_" + operation;
  const auto in_path = dir / (stem + ".in");
  const auto out_path = dir / (stem + ".out");
  std::ofstream(in_path, std::ios::binary)
      .write(static_cast<const char*>(input), static_cast<std::streamsize>(bytes));
  const std::string command = std::string("/usr/bin/python3 ") + PARVELIN_SOURCE_DIR +
                              "/tests/kernels/ggml_reference.py " + operation + " " +
                              in_path.string() + " " + out_path.string();
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  std::ifstream in(out_path, std::ios::binary);
  std::vector<uint8_t> out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::filesystem::remove(in_path);
  std::filesystem::remove(out_path);
  return out;
}

// Largest |got - want| relative to the largest |want| (a normalised error per output vector).
inline double normalised_error(const std::vector<float>& got, const std::vector<double>& want) {
  double max_err = 0, max_ref = 1e-30;
  for (size_t i = 0; i < want.size(); ++i) {
    max_err = std::max(max_err, std::abs(static_cast<double>(got[i]) - want[i]));
    max_ref = std::max(max_ref, std::abs(want[i]));
  }
  return max_err / max_ref;
}

}  // namespace parvelin::kernels::quant_testing
