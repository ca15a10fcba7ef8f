/*
 * Device probing, expert cache seeding and cache counters shared by the native families. The probe
 * fills a caller-sized RuntimeInfo from the HIP runtime and reports failures as text in a caller
 * buffer. Seeding turns the raw plan arrays into optional spans for the runtime. The counters sum
 * cache namespaces and read CAR totals.
 */
#include "backends/common/native_services.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <span>
#include <string>

#include "gpu/hip.h"

namespace parvelin::backends {
namespace {

void write_error(char* buffer, size_t length, const std::string& text) {
  if (buffer == nullptr || length == 0) return;
  // Copies at most length - 1 bytes and always terminates, so a one-byte buffer gets an empty
  // string.
  const size_t n = std::min(text.size(), length - 1);
  std::memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
}

std::string hip_text(hipError_t e) {
  const char* s = hipGetErrorString(e);
  // Falls back to the numeric code when HIP gives no text.
  return s != nullptr && *s != '\0' ? s : "HIP error " + std::to_string(static_cast<int>(e));
}

}  // namespace

int native_runtime_probe(int32_t device, RuntimeInfo* info, char* error, size_t length,
                         int32_t (*device_arch)(int32_t device, char* buffer, size_t size)) {
  if (info == nullptr || info->struct_size < sizeof(RuntimeInfo)) {
    write_error(error, length, "invalid runtime-info structure");
    return -1;
  }
  // Zeroes every field after the size first, so a probe that fails part-way leaves zeros rather
  // than stale values.
  std::memset(reinterpret_cast<uint8_t*>(info) + sizeof(info->struct_size), 0,
              sizeof(RuntimeInfo) - sizeof(info->struct_size));
  info->struct_size = sizeof(RuntimeInfo);
  int count = 0;
  if (hipError_t e = hipGetDeviceCount(&count); e != hipSuccess) {
    write_error(error, length, "hipGetDeviceCount failed: " + hip_text(e));
    return -1;
  }
  if (count < 1) {
    write_error(error, length, "no ROCm-capable device found");
    return -1;
  }
  // The unsigned cast turns a negative index into a huge value: -1 becomes 4294967295. One
  // comparison then refuses both negative and too-large indices.
  if (static_cast<uint32_t>(device) >= static_cast<uint32_t>(count)) {
    write_error(error, length,
                "requested ROCm device " + std::to_string(device) +
                    " is outside the available range 0.." + std::to_string(count));
    return -1;
  }
  if (hipError_t e = hipDeviceGetName(info->device_name, sizeof info->device_name, device);
      e != hipSuccess) {
    write_error(error, length, "hipDeviceGetName failed: " + hip_text(e));
    return -1;
  }
  size_t total = 0;
  if (hipError_t e = hipDeviceTotalMem(&total, device); e != hipSuccess) {
    write_error(error, length, "hipDeviceTotalMem failed: " + hip_text(e));
    return -1;
  }
  int version = 0;
  if (hipError_t e = hipRuntimeGetVersion(&version); e != hipSuccess) {
    write_error(error, length, "hipRuntimeGetVersion failed: " + hip_text(e));
    return -1;
  }
  info->device_count = count;
  info->device_index = device;
  info->runtime_version = version;
  info->total_global_mem = total;
  // The architecture routine returns a HIP error code, reported as a property-query failure.
  if (int32_t e = device_arch(device, info->gpu_arch, sizeof info->gpu_arch); e != 0) {
    write_error(error, length,
                "hipGetDeviceProperties failed: " + hip_text(static_cast<hipError_t>(e)));
    return -1;
  }
  // On success the error buffer is cleared to an empty string.
  write_error(error, length, "");
  return 0;
}

int32_t seed_native_cache(runtime::ExpertRuntime* runtime, shared_gpu::GpuContext* gpu,
                          int (*set_device)(shared_gpu::GpuContext* ctx), const uint16_t* ids,
                          const uint32_t* offsets, uint32_t layer_count, uint32_t entry_count,
                          const char* line) {
  if (runtime == nullptr) return -1;
  // The device is selected before the runtime does any GPU work; if that fails, nothing is seeded.
  if (set_device(gpu) != 0) return -1;
  std::optional<std::span<const uint16_t>> id_list;
  std::optional<std::span<const uint32_t>> offset_list;
  // A plan needs offsets and at least one layer; null ids are accepted only with zero entries.
  // With offsets, 3 layers, null ids and 0 entries, the plan is empty ids plus 4 offsets. In every
  // other case both spans stay empty and the runtime applies its own rule.
  const bool plan = offsets != nullptr && layer_count != 0 && !(ids == nullptr && entry_count != 0);
  if (plan) {
    id_list = ids == nullptr || entry_count == 0 ? std::span<const uint16_t>{}
                                                 : std::span(ids, entry_count);
    // Takes layer_count + 1 offsets because row r ends at offsets[r + 1]; the size_t widening
    // avoids wrap at the largest layer count.
    offset_list = std::span(offsets, size_t{layer_count} + 1);
  }
  auto seeded = runtime->seed_expert_cache(id_list, offset_list);
  if (!seeded) {
    std::fprintf(stderr, "%s: %s\n", line, seeded.error().message.c_str());
    return -1;
  }
  return *seeded;
}

void native_cache_stats(runtime::ExpertRuntime* runtime, uint64_t* hits, uint64_t* misses,
                        uint64_t* car_substitutions, uint64_t* car_avoided) {
  uint64_t h = 0, m = 0, s = 0, a = 0;
  if (runtime != nullptr) {
    // Hits and misses are summed only when a cache state and its cache both exist. The CAR
    // counters are read whenever there is a runtime.
    if (const runtime::ExpertCacheState* cache = runtime->cache_state(); cache && cache->cache) {
      const mem::ParvelinStats stats = cache->cache->stats();
      for (const auto& ns : stats.namespaces) {
        h += ns.counters.hits;
        m += ns.counters.misses;
      }
    }
    s = runtime->car().car_substitutions;
    a = runtime->car().car_nvme_avoided;
  }
  if (hits) *hits = h;
  if (misses) *misses = m;
  if (car_substitutions) *car_substitutions = s;
  if (car_avoided) *car_avoided = a;
}

}  // namespace parvelin::backends
