// Device memory for the emulated-device tests: allocated on construction, freed on scope exit.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "gpu/emu/control.h"
#include "gpu/hip.h"

namespace parvelin::gpu::testing {

template <class T>
class DeviceBuffer {
 public:
  explicit DeviceBuffer(size_t count) : count_(count) {
    EXPECT_EQ(hipMalloc(&data_, count * sizeof(T)), hipSuccess);
  }
  explicit DeviceBuffer(const std::vector<T>& host) : DeviceBuffer(host.size()) {
    EXPECT_EQ(hipMemcpy(data_, host.data(), count_ * sizeof(T), hipMemcpyHostToDevice), hipSuccess);
  }
  ~DeviceBuffer() { EXPECT_EQ(hipFree(data_), hipSuccess); }
  DeviceBuffer(const DeviceBuffer&) = delete;
  DeviceBuffer& operator=(const DeviceBuffer&) = delete;

  T* get() const { return data_; }
  std::vector<T> read() const {
    std::vector<T> host(count_);
    EXPECT_EQ(hipMemcpy(host.data(), data_, count_ * sizeof(T), hipMemcpyDeviceToHost), hipSuccess);
    return host;
  }

 private:
  size_t count_;
  T* data_ = nullptr;
};

// The bytes at a device address, and writing bytes there, for memory some other owner holds.
inline std::vector<uint8_t> read_device(const void* pointer, uint64_t bytes) {
  std::vector<uint8_t> host(bytes);
  EXPECT_EQ(hipMemcpy(host.data(), pointer, bytes, hipMemcpyDeviceToHost), hipSuccess);
  return host;
}

inline void write_device(void* pointer, const std::vector<uint8_t>& bytes) {
  EXPECT_EQ(hipMemcpy(pointer, bytes.data(), bytes.size(), hipMemcpyHostToDevice), hipSuccess);
}

// Every test starts and ends on a device in its default state.
class EmulatedDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override { parvelin::emu::reset(); }
  void TearDown() override { parvelin::emu::reset(); }
};

}  // namespace parvelin::gpu::testing
