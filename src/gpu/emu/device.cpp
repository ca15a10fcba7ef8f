// Device selection, properties and attributes of the emulated device.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>

#include "gpu/emu/internal.h"
#include "gpu/emu/runtime_api.h"
#include "gpu/emu/version.h"

namespace parvelin::emu::detail {
namespace {

constexpr int kMaxThreadsPerBlock = 1024;
constexpr int kSharedMemoryPerBlock = 64 * 1024;
constexpr int kComputeUnits = 8;

// Scans /proc/meminfo as whitespace-separated key, number, unit triples and returns the
// MemAvailable value converted from KiB to bytes. It returns 0 when the file cannot be read or the
// key is never matched.
uint64_t mem_available_bytes() {
  std::ifstream meminfo("/proc/meminfo");
  std::string key;
  uint64_t kib = 0;
  std::string unit;
  while (meminfo >> key >> kib >> unit) {
    if (key == "MemAvailable:") return kib * 1024;
  }
  return 0;
}

// Without a configured size the device gets half of the memory the host could still give,
// like an integrated GPU's share of system memory.
uint64_t default_total_memory() {
  // This is computed once per process and cached, so later changes in host memory never change the
  // reported size. For example, MemAvailable of 16 GiB gives 8 GiB. When nothing is read, the size
  // falls back to 8 GiB (8 << 30).
  static const uint64_t bytes = [] {
    const uint64_t available = mem_available_bytes();
    return available > 0 ? available / 2 : uint64_t{8} << 30;
  }();
  return bytes;
}

// Starts from the DeviceConfig defaults and overrides only the variables that are set and
// non-empty. Other fields, such as arch, warp_size and device_count, keep their defaults.
DeviceConfig config_from_environment() {
  DeviceConfig config;
  if (const char* mb = std::getenv("PARVELIN_EMU_DEVICE_MEMORY_MB"); mb != nullptr && *mb) {
    // MiB to bytes: 512 gives 512 << 20 = 536870912. Text that strtoull cannot parse yields 0,
    // which later means the MemAvailable-based default.
    config.total_memory_bytes = std::strtoull(mb, nullptr, 10) << 20;
  }
  if (const char* discrete = std::getenv("PARVELIN_EMU_DISCRETE");
      discrete != nullptr && std::strcmp(discrete, "1") == 0) {
    config.integrated = false;
  }
  if (const char* name = std::getenv("PARVELIN_EMU_DEVICE_NAME"); name != nullptr && *name) {
    config.name = name;
  }
  return config;
}

// The mutex guards every read and write of config. The config is built from the environment when
// config_state() first creates the static, so the environment is read on first use, not at program
// start.
struct ConfigState {
  std::mutex mutex;
  DeviceConfig config = config_from_environment();
};

ConfigState& config_state() {
  static ConfigState state;
  return state;
}

// Each host thread keeps its own selected device, starting at 0. hipSetDevice on one thread does
// not change another thread's selection.
thread_local int current_device = 0;

// Truncates to capacity - 1 bytes and always writes a terminating NUL, so capacity must be at
// least 1. For example, capacity 4 with "AMD Radeon" gives "AMD".
void copy_text(char* dst, size_t capacity, const std::string& text) {
  const size_t n = std::min(capacity - 1, text.size());
  std::memcpy(dst, text.data(), n);
  dst[n] = '\0';
}

// Checks run in a fixed order: a null pointer gives InvalidValue, no devices gives NoDevice, and
// an out-of-range ordinal gives InvalidDevice. Each error goes through record_error, so callers
// may return it as is.
hipError_t fill_properties(hipDeviceProp_t* properties, int device) {
  if (properties == nullptr) return record_error(hipErrorInvalidValue);
  // One snapshot of the config is taken so that all fields come from the same configuration, even
  // if configure_device runs at the same time.
  const DeviceConfig config = active_config();
  if (config.device_count <= 0) return record_error(hipErrorNoDevice);
  if (device < 0 || device >= config.device_count) return record_error(hipErrorInvalidDevice);
  // The struct is zeroed first, so every field not set below reads as 0.
  std::memset(properties, 0, sizeof *properties);
  copy_text(properties->name, sizeof properties->name, config.name);
  copy_text(properties->gcnArchName, sizeof properties->gcnArchName, config.arch);
  properties->totalGlobalMem = total_device_memory();
  properties->sharedMemPerBlock = kSharedMemoryPerBlock;
  properties->regsPerBlock = 65536;
  properties->warpSize = config.warp_size;
  properties->maxThreadsPerBlock = kMaxThreadsPerBlock;
  // Each dimension may reach 1024, but the product of the three is still bounded by
  // maxThreadsPerBlock.
  properties->maxThreadsDim[0] = properties->maxThreadsDim[1] = properties->maxThreadsDim[2] =
      kMaxThreadsPerBlock;
  properties->maxGridSize[0] = 2147483647;
  properties->maxGridSize[1] = properties->maxGridSize[2] = 65536;
  properties->clockRate = 2900000;
  properties->memoryClockRate = 4000000;
  properties->memoryBusWidth = 128;
  properties->totalConstMem = 2147483648u;
  properties->major = 11;
  properties->minor = 5;
  properties->multiProcessorCount = kComputeUnits;
  properties->l2CacheSize = 2 * 1024 * 1024;
  properties->maxThreadsPerMultiProcessor = 2048;
  properties->concurrentKernels = 1;
  // Twice the per-block limit: 128 KiB.
  properties->maxSharedMemoryPerMultiProcessor = 2 * kSharedMemoryPerBlock;
  properties->canMapHostMemory = 1;
  properties->integrated = config.integrated ? 1 : 0;
  properties->managedMemory = 1;
  properties->unifiedAddressing = 1;
  return hipSuccess;
}

}  // namespace

// Returns a copy made under the lock, so callers can read it without holding the mutex.
DeviceConfig active_config() {
  ConfigState& state = config_state();
  std::lock_guard lock(state.mutex);
  return state.config;
}

uint64_t total_device_memory() {
  const uint64_t configured = [] {
    ConfigState& state = config_state();
    std::lock_guard lock(state.mutex);
    return state.config.total_memory_bytes;
  }();
  // A configured size of 0 means the cached MemAvailable-based default.
  return configured != 0 ? configured : default_total_memory();
}

bool valid_device(int device) {
  ConfigState& state = config_state();
  std::lock_guard lock(state.mutex);
  return device >= 0 && device < state.config.device_count;
}

// Drops any configure_device changes and rebuilds the config from the current environment.
void reset_device_config() {
  ConfigState& state = config_state();
  std::lock_guard lock(state.mutex);
  state.config = config_from_environment();
}

}  // namespace parvelin::emu::detail

namespace parvelin::emu {

// Replaces the whole configuration without checking it. A device_count of 0 or less makes the
// device functions below report hipErrorNoDevice.
void configure_device(const DeviceConfig& config) {
  detail::ConfigState& state = detail::config_state();
  std::lock_guard lock(state.mutex);
  state.config = config;
}

DeviceConfig device_config() { return detail::active_config(); }

}  // namespace parvelin::emu

using parvelin::emu::detail::record_error;

hipError_t hipGetDeviceCount(int* count) {
  PARVELIN_EMU_ENTRY("hipGetDeviceCount");
  if (count == nullptr) return record_error(hipErrorInvalidValue);
  // Negative configured counts are clamped to 0. The count is written even when the call then
  // fails with hipErrorNoDevice.
  const int devices = std::max(0, parvelin::emu::detail::active_config().device_count);
  *count = devices;
  return devices == 0 ? record_error(hipErrorNoDevice) : hipSuccess;
}

hipError_t hipGetDevice(int* device) {
  PARVELIN_EMU_ENTRY("hipGetDevice");
  if (device == nullptr) return record_error(hipErrorInvalidValue);
  *device = parvelin::emu::detail::current_device;
  return hipSuccess;
}

hipError_t hipSetDevice(int device) {
  PARVELIN_EMU_ENTRY("hipSetDevice");
  // No devices is checked before the ordinal, so an empty configuration reports NoDevice rather
  // than InvalidDevice.
  if (parvelin::emu::detail::active_config().device_count <= 0) {
    return record_error(hipErrorNoDevice);
  }
  if (!parvelin::emu::detail::valid_device(device)) return record_error(hipErrorInvalidDevice);
  parvelin::emu::detail::current_device = device;
  return hipSuccess;
}

hipError_t hipSetDeviceFlags(unsigned flags) {
  PARVELIN_EMU_ENTRY("hipSetDeviceFlags");
  constexpr unsigned kKnown = hipDeviceScheduleSpin | hipDeviceScheduleYield |
                              hipDeviceScheduleBlockingSync | hipDeviceMapHost |
                              hipDeviceLmemResizeToMax;
  // Any combination of the listed flags is accepted and nothing is stored. Only bits outside
  // kKnown fail.
  if ((flags & ~kKnown) != 0) return record_error(hipErrorInvalidValue);
  return hipSuccess;
}

hipError_t hipDeviceGetName(char* name, int length, hipDevice_t device) {
  PARVELIN_EMU_ENTRY("hipDeviceGetName");
  if (name == nullptr || length <= 0) return record_error(hipErrorInvalidValue);
  if (!parvelin::emu::detail::valid_device(device)) return record_error(hipErrorInvalidDevice);
  parvelin::emu::detail::copy_text(name, static_cast<size_t>(length),
                                   parvelin::emu::detail::active_config().name);
  return hipSuccess;
}

hipError_t hipDeviceGetAttribute(int* value, hipDeviceAttribute_t attribute, int device) {
  PARVELIN_EMU_ENTRY("hipDeviceGetAttribute");
  if (value == nullptr) return record_error(hipErrorInvalidValue);
  hipDeviceProp_t properties;
  // fill_properties has already recorded its error, so it is returned as it is.
  if (hipError_t error = parvelin::emu::detail::fill_properties(&properties, device)) {
    return error;
  }
  switch (attribute) {
    case hipDeviceAttributeIntegrated:
      *value = properties.integrated;
      break;
    case hipDeviceAttributeComputeCapabilityMajor:
      *value = properties.major;
      break;
    case hipDeviceAttributeComputeCapabilityMinor:
      *value = properties.minor;
      break;
    case hipDeviceAttributeMaxBlockDimX:
    case hipDeviceAttributeMaxBlockDimY:
    case hipDeviceAttributeMaxBlockDimZ:
      *value = properties.maxThreadsDim[0];
      break;
    case hipDeviceAttributeMaxGridDimX:
      *value = properties.maxGridSize[0];
      break;
    case hipDeviceAttributeMaxGridDimY:
      *value = properties.maxGridSize[1];
      break;
    case hipDeviceAttributeMaxGridDimZ:
      *value = properties.maxGridSize[2];
      break;
    case hipDeviceAttributeMaxThreadsPerBlock:
      *value = properties.maxThreadsPerBlock;
      break;
    case hipDeviceAttributeMultiprocessorCount:
      *value = properties.multiProcessorCount;
      break;
    case hipDeviceAttributeMaxSharedMemoryPerBlock:
      *value = static_cast<int>(properties.sharedMemPerBlock);
      break;
    case hipDeviceAttributeTotalGlobalMem:
      *value = static_cast<int>(std::min<size_t>(properties.totalGlobalMem, 2147483647u));
      break;
    case hipDeviceAttributeWarpSize:
      *value = properties.warpSize;
      break;
    default:
      // Attributes not listed here fail rather than report 0.
      return record_error(hipErrorInvalidValue);
  }
  return hipSuccess;
}

hipError_t hipGetDeviceProperties(hipDeviceProp_t* properties, int device) {
  PARVELIN_EMU_ENTRY("hipGetDeviceProperties");
  return parvelin::emu::detail::fill_properties(properties, device);
}

hipError_t hipGetDevicePropertiesR0600(hipDeviceProp_t* properties, int device) {
  PARVELIN_EMU_ENTRY("hipGetDevicePropertiesR0600");
  // Same path as hipGetDeviceProperties, so both names return identical properties.
  return parvelin::emu::detail::fill_properties(properties, device);
}

hipError_t hipDeviceTotalMem(size_t* bytes, hipDevice_t device) {
  PARVELIN_EMU_ENTRY("hipDeviceTotalMem");
  if (bytes == nullptr) return record_error(hipErrorInvalidValue);
  if (!parvelin::emu::detail::valid_device(device)) return record_error(hipErrorInvalidDevice);
  *bytes = parvelin::emu::detail::total_device_memory();
  return hipSuccess;
}

hipError_t hipRuntimeGetVersion(int* version) {
  PARVELIN_EMU_ENTRY("hipRuntimeGetVersion");
  if (version == nullptr) return record_error(hipErrorInvalidValue);
  *version = HIP_VERSION;
  return hipSuccess;
}

hipError_t hipDriverGetVersion(int* version) {
  PARVELIN_EMU_ENTRY("hipDriverGetVersion");
  if (version == nullptr) return record_error(hipErrorInvalidValue);
  *version = HIP_VERSION;
  return hipSuccess;
}
