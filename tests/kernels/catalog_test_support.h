// Helpers for the catalog tests: device buffers, the launch record, random data and the
// normalised error against a double-precision reference.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "gpu/emu/control.h"
#include "gpu/hip.h"
#include "kernels/kernel_catalog.h"

namespace parvelin::kernels::testing {

inline KernelCatalogHandle catalog_handle() {
  return reinterpret_cast<KernelCatalogHandle>(uintptr_t{1});
}

inline std::string last_error_text() {
  const char* text = kernel_catalog_last_error();
  return text == nullptr ? "<null>" : text;
}

// A device allocation holding a copy of host data; released on scope exit.
template <class T>
class DeviceBuffer {
 public:
  explicit DeviceBuffer(const std::vector<T>& host) : size_(host.size()) {
    EXPECT_EQ(hipMalloc(reinterpret_cast<void**>(&data_), bytes()), hipSuccess);
    EXPECT_EQ(hipMemcpy(data_, host.data(), bytes(), hipMemcpyHostToDevice), hipSuccess);
  }
  explicit DeviceBuffer(size_t size) : DeviceBuffer(std::vector<T>(size)) {}
  DeviceBuffer(const DeviceBuffer&) = delete;
  DeviceBuffer& operator=(const DeviceBuffer&) = delete;
  ~DeviceBuffer() { (void)hipFree(data_); }

  T* get() const { return data_; }
  std::vector<T> read() const {
    EXPECT_EQ(hipDeviceSynchronize(), hipSuccess);
    std::vector<T> host(size_);
    EXPECT_EQ(hipMemcpy(host.data(), data_, bytes(), hipMemcpyDeviceToHost), hipSuccess);
    return host;
  }

 private:
  size_t bytes() const { return size_ * sizeof(T); }
  T* data_ = nullptr;
  size_t size_;
};

// Puts the emulated device in record-only mode for the scope: launches are checked and recorded
// but not run, so geometry with millions of blocks costs nothing.
class RecordOnly {
 public:
  RecordOnly() {
    emu::reset();
    emu::set_record_mode(emu::RecordMode::RecordOnly);
  }
  ~RecordOnly() { emu::reset(); }
  std::vector<emu::LaunchRecord> take() { return emu::take_launch_records(); }
};

struct Geometry {
  std::string kernel;
  uint32_t grid_x, grid_y, grid_z;
  uint32_t block_x, block_y, block_z;
  size_t dynamic_shared_bytes = 0;
};

inline Geometry geometry_of(const emu::LaunchRecord& record) {
  return {record.kernel,  record.grid.x,  record.grid.y,  record.grid.z,
          record.block.x, record.block.y, record.block.z, record.dynamic_shared_bytes};
}

inline bool operator==(const Geometry& a, const Geometry& b) {
  return a.kernel == b.kernel && a.grid_x == b.grid_x && a.grid_y == b.grid_y &&
         a.grid_z == b.grid_z && a.block_x == b.block_x && a.block_y == b.block_y &&
         a.block_z == b.block_z && a.dynamic_shared_bytes == b.dynamic_shared_bytes;
}

inline std::ostream& operator<<(std::ostream& out, const Geometry& g) {
  return out << g.kernel << " grid(" << g.grid_x << "," << g.grid_y << "," << g.grid_z << ") block("
             << g.block_x << "," << g.block_y << "," << g.block_z << ") shared "
             << g.dynamic_shared_bytes;
}

inline std::vector<float> random_floats(size_t count, uint32_t seed, float low = -2.0f,
                                        float high = 2.0f) {
  std::mt19937 generator(seed);
  std::uniform_real_distribution<float> distribution(low, high);
  std::vector<float> values(count);
  for (float& v : values) v = distribution(generator);
  return values;
}

// max |got - want| / max(1e-30, max |want|): the error relative to the reference's scale.
inline double normalised_error(const std::vector<float>& got, const std::vector<double>& want) {
  EXPECT_EQ(got.size(), want.size());
  double worst = 0.0, scale = 1e-30;
  for (size_t i = 0; i < std::min(got.size(), want.size()); ++i) {
    worst = std::max(worst, std::abs(static_cast<double>(got[i]) - want[i]));
    scale = std::max(scale, std::abs(want[i]));
  }
  return worst / scale;
}

inline double sigmoid(double v) { return 1.0 / (1.0 + std::exp(-v)); }

}  // namespace parvelin::kernels::testing
