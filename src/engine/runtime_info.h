// The fixed record a device probe fills across the flat interface between a backend and its GPU
// host code, and the value a factory's probe returns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace parvelin {

extern "C" {
struct RuntimeInfo {
  uint32_t struct_size;  // set to sizeof(RuntimeInfo) by the caller before the probe
  int32_t device_count;
  int32_t device_index;
  int32_t runtime_version;
  uint64_t total_global_mem;
  char device_name[128];  // NUL-terminated
  char gpu_arch[32];      // NUL-terminated
};
}

static_assert(sizeof(RuntimeInfo) == 184);
static_assert(offsetof(RuntimeInfo, total_global_mem) == 16);
static_assert(offsetof(RuntimeInfo, device_name) == 24);
static_assert(offsetof(RuntimeInfo, gpu_arch) == 152);

struct RuntimeProbe {
  std::string device_name;
  std::string gpu_arch;
  int32_t device_count = 0;
  int32_t selected_device = 0;
  int32_t runtime_version = 0;
  uint64_t total_global_mem = 0;
};

// Reads the record's texts up to their NUL (or the whole field when none is present).
RuntimeProbe runtime_probe_from_info(const RuntimeInfo& info);

}  // namespace parvelin
