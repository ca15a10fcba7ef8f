// A model-like file of pattern bytes and an emulated device for the cache and backend tests.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "gpu/emu/control.h"
#include "gpu/hip.h"
#include "io/temp_file.h"

namespace parvelin::mem::testing {

inline constexpr uint64_t kChunk = 8192;

class DeviceFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    emu::reset();
    bytes_ = io::testing::pattern_bytes(kChunk * 16, 3);
    path_ = (dir_.path() / "image.bin").string();
    io::testing::write_file(path_, bytes_);
    // A machine with 100 GiB available: a host tier of 92 GiB, allocated only when filled.
    meminfo_ = (dir_.path() / "meminfo").string();
    write_text(meminfo_, "MemAvailable: 104857600 kB\n");
  }
  void TearDown() override { emu::reset(); }

  void use_device(bool integrated) {
    emu::DeviceConfig config;
    config.integrated = integrated;
    emu::configure_device(config);
  }

  static void write_text(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  }

  // The bytes at a GPU address, whichever kind of memory backs it.
  static std::vector<unsigned char> device_bytes(const void* device_ptr, uint64_t length) {
    std::vector<unsigned char> out(length);
    EXPECT_EQ(hipMemcpy(out.data(), device_ptr, length, hipMemcpyDeviceToHost), hipSuccess);
    return out;
  }

  bool slot_holds(const void* device_ptr, uint64_t offset, uint64_t length) const {
    const auto got = device_bytes(device_ptr, length);
    return std::memcmp(got.data(), bytes_.data() + offset, length) == 0;
  }

  io::testing::TempDir dir_;
  std::string path_;
  std::string meminfo_;
  std::vector<unsigned char> bytes_;
};

}  // namespace parvelin::mem::testing
