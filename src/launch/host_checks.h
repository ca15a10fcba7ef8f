// Host checks at start-up: installed memory against the model's recommendation (advisory), and
// access to the GPU driver's compute device and a render node (required). A build on the emulated
// device has no driver: its device check proves the emulator answers instead, and says so.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "common/error.h"

namespace parvelin::launch {

// Where the checks look; tests point them at fixtures.
struct HostPaths {
  std::filesystem::path meminfo = "/proc/meminfo";
  std::filesystem::path kfd = "/dev/kfd";
  std::filesystem::path dri = "/dev/dri";
};

struct HostMemory {
  uint64_t total_mib = 0;
  bool below_recommendation = false;  // total_mib < the minimum asked for
};

// The kB figure of the first line that starts with key (colon included, e.g. "MemTotal:") and
// carries a plain unsigned decimal number; the unit after the number is ignored.
std::optional<uint64_t> parse_meminfo_kib(std::string_view text, std::string_view key);

Expected<HostMemory> read_host_memory(uint64_t minimum_mib, const HostPaths& paths = {});

// Opens the compute device and the first render node for reading and writing, closing both
// again at once.
Expected<void> open_gpu_device_nodes(const HostPaths& paths = {});

enum class DeviceCheck {
  kNodesOpened,
  // The build drives the emulated device: no driver node was looked at; the caller warns.
  kEmulatedDevice,
};

// The start-up's device check: the driver's nodes on a build for a real GPU, the emulated device
// itself (at least one device whose properties read) on the emulated build. Nothing at run time
// chooses between the two.
Expected<DeviceCheck> check_gpu_device_nodes();

}  // namespace parvelin::launch
