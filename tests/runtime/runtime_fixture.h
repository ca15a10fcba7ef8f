// A synthetic image with an expert store (rows deliberately out of layer order) and the emulated
// device, for the expert runtime tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gpu/emu/control.h"
#include "gpu/hip.h"
#include "runtime/expert_runtime.h"
#include "settings/current_settings.h"
#include "support/synthetic_image.h"
#include "support/temp_dir.h"

namespace parvelin::runtime::testing {

using ::parvelin::testing::expert_fill_byte;
using ::parvelin::testing::ExpertStoreSpec;
using ::parvelin::testing::SyntheticImage;

// Bytes per expert: the header's expert stride, and the size that expert_bytes and device_bytes
// read back.
inline constexpr uint64_t kStride = 4096;
inline constexpr uint32_t kExperts = 8;
inline constexpr uint32_t kModelLayers = 6;
// Three rows with logical layers 2, 0 and 5, in that store order; layers 1, 3 and 4 of the six
// have no row.
inline const std::vector<uint32_t> kRowLayers = {2, 0, 5};  // store order

// Uses a version 3 header, with Q2_K as the header type and as every row's gate, up and down type.
// Each row's second member is left empty, so the image writer supplies the expert bytes.
inline ExpertStoreSpec store_spec(const std::vector<uint32_t>& layers, uint32_t experts = kExperts,
                                  uint64_t stride = kStride) {
  ExpertStoreSpec spec;
  spec.header.version = 3;
  spec.header.n_experts = experts;
  spec.header.quant_type = static_cast<uint32_t>(GgmlType::Q2_K);
  spec.header.expert_stride = stride;
  for (uint32_t layer : layers) {
    SlabRow row;
    row.logical_layer = layer;
    row.n_experts = experts;
    row.gate_type = row.up_type = row.down_type = spec.header.quant_type;
    spec.rows.push_back({row, {}});
  }
  return spec;
}

// By default 1 GiB is available with no reserve. Layer and expert counts come from the fixture
// constants, so they match the image.
inline CacheInitArgs args(int32_t requested_mib, uint64_t available = uint64_t{1} << 30,
                          uint64_t reserve = 0) {
  CacheInitArgs a{};
  a.requested_mib = requested_mib;
  a.available_bytes = available;
  a.reserve_bytes = reserve;
  a.model_layers = kModelLayers;
  a.experts_per_layer = kExperts;
  return a;
}

class RuntimeFixture : public ::testing::Test {
 protected:
  // Resets the emulated device first, then points current settings at overlay_, so tests can add
  // values before opening the image.
  void SetUp() override {
    emu::reset();
    settings::set_current_settings(&overlay_);
    path_ = write_image(store_spec(kRowLayers));
  }
  // Clears the settings pointer before overlay_ is destroyed, then resets the device for the next
  // test.
  void TearDown() override {
    settings::set_current_settings(nullptr);
    emu::reset();
  }

  std::string write_image(const ExpertStoreSpec& spec, const std::string& name = "model.gguf") {
    SyntheticImage image;
    image.add_zero_tensor("token_embd.weight", {32}, GgmlType::F32);
    image.set_expert_store(spec);
    return image.write((dir_.path() / name).string());
  }

  void use_device(bool integrated) {
    emu::DeviceConfig config;
    config.integrated = integrated;
    emu::configure_device(config);
  }

  // A failed open records a test failure with its message and returns nullptr, so the test keeps
  // running instead of stopping.
  std::unique_ptr<ExpertRuntime> open() {
    auto runtime = ExpertRuntime::open_expert_source(path_);
    EXPECT_TRUE(runtime) << runtime.error().message;
    return runtime ? std::move(*runtime) : nullptr;
  }

  // The bytes of expert e of a logical layer as the image writer made them.
  static std::vector<uint8_t> expert_bytes(uint32_t layer, uint64_t expert) {
    std::vector<uint8_t> bytes(kStride);
    for (uint64_t k = 0; k < kStride; ++k) bytes[k] = expert_fill_byte(layer, expert, k);
    return bytes;
  }

  // Copies one stride of device memory back to the host. A failed copy is flagged, but the buffer
  // is still returned.
  static std::vector<uint8_t> device_bytes(const void* ptr) {
    std::vector<uint8_t> out(kStride);
    EXPECT_EQ(hipMemcpy(out.data(), ptr, kStride, hipMemcpyDeviceToHost), hipSuccess);
    return out;
  }

  ::parvelin::testing::TempDir dir_;
  settings::SettingsOverlay overlay_;
  std::string path_;
};

}  // namespace parvelin::runtime::testing
