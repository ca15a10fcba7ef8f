// Loading the Qwen backend in tests: settings from a plain map, the test-only factory for the
// narrow decode image, the device's memory as the placement sees it set by the test (so that
// slot counts do not depend on the machine), and standard error captured around the load.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "backends/qwen35moe/qwen_backend.h"
#include "backends/qwen35moe/qwen_gpu_table.h"
#include "backends/qwen35moe/test_entry.h"
#include "settings/load_settings.h"
#include "support/qwen_test_image.h"

namespace parvelin::qwen35moe::testing {

using Settings = std::map<std::string, std::string>;

inline constexpr uint64_t kMiB = 1048576;
// Device memory of one cache slot in every layer of the narrow decode image.
inline constexpr uint64_t kSlotRow =
    parvelin::testing::kQwenDecodeTestShape.expert_stride() *
    parvelin::testing::kQwenDecodeTestShape.layers;

inline LoadSettings load_settings(const Settings& values) {
  settings::SettingsOverlay overlay;
  for (const auto& [k, v] : values) overlay.insert(k, v);
  return LoadSettings::from_overlay(std::move(overlay));
}

// What hipMemGetInfo and the integrated attribute report to the placement.
struct DeviceMemory {
  uint64_t free = 0;
  uint64_t total = 0;
  bool integrated = false;
};

inline DeviceMemory& device_memory() {
  static DeviceMemory memory;
  return memory;
}

// The production GPU entries with the device memory queries answered from device_memory().
inline QwenGpuTable table_with_device_memory(QwenGpuTable table = qwen_gpu_table()) {
  table.memory_info = [](uint64_t* free, uint64_t* total) {
    *free = device_memory().free;
    *total = device_memory().total;
    return int32_t{0};
  };
  table.integrated = [](int32_t, int32_t* value) {
    *value = device_memory().integrated ? 1 : 0;
    return int32_t{0};
  };
  return table;
}

struct Loaded {
  EngineResult<std::unique_ptr<Backend>> backend;
  std::string log;  // standard error during the load

  QwenBackend& qwen() { return static_cast<QwenBackend&>(**backend); }
};

inline Loaded load_backend(const std::string& path, const QwenBackendConfig& config,
                           const Settings& values) {
  ::testing::internal::CaptureStderr();
  auto backend = QwenConfiguredFactory(config).load(path, load_settings(values));
  std::string log = ::testing::internal::GetCapturedStderr();
  return {std::move(backend), std::move(log)};
}

inline std::vector<std::string> lines_with(const std::string& text, const std::string& start) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(start, 0) == 0) lines.push_back(line);
  }
  return lines;
}

}  // namespace parvelin::qwen35moe::testing
