/*
 * Probes a device through the HIP runtime and builds a build description for a backend that cannot
 * load. The probe selects the device, reads its properties and runtime version into a zeroed
 * record, and hands that record to runtime_probe_from_info. Every HIP failure becomes an
 * ExecutionFailed error that starts with the caller's prefix.
 */
#include "backends/common/unavailable_factory.h"

#include <cstring>

#include "gpu/hip.h"
#include "gpu/version.h"

namespace parvelin {

std::string hip_build_text() {
  return gpu::hip_version_text() + "-" + HIP_VERSION_GITHASH;
}

EngineResult<RuntimeProbe> probe_device(int32_t device_index, const std::string& failure_prefix) {
  auto failed = [&](const char* call, hipError_t code) {
    return engine_fail(NativeErrorKind::ExecutionFailed,
                       failure_prefix + call + " failed: " + hipGetErrorString(code));
  };
  RuntimeInfo info{};
  info.struct_size = sizeof(RuntimeInfo);
  // The count is written straight into the record that is returned later.
  if (hipError_t e = hipGetDeviceCount(&info.device_count); e != hipSuccess) {
    return failed("hipGetDeviceCount", e);
  }
  // Refuses negative and too-large indices; the message names the range as 0..count.
  if (device_index < 0 || device_index >= info.device_count) {
    return engine_fail(NativeErrorKind::ExecutionFailed,
                       failure_prefix + "device " + std::to_string(device_index) +
                           " is outside 0.." + std::to_string(info.device_count));
  }
  // The device is selected before its properties are read.
  if (hipError_t e = hipSetDevice(device_index); e != hipSuccess) {
    return failed("hipSetDevice", e);
  }
  hipDeviceProp_t props{};
  if (hipError_t e = hipGetDeviceProperties(&props, device_index); e != hipSuccess) {
    return failed("hipGetDeviceProperties", e);
  }
  int version = 0;
  if (hipError_t e = hipRuntimeGetVersion(&version); e != hipSuccess) {
    return failed("hipRuntimeGetVersion", e);
  }
  info.device_index = device_index;
  info.runtime_version = version;
  info.total_global_mem = props.totalGlobalMem;
  // Copying at most size - 1 bytes into the zero-initialised record leaves the last byte zero, so
  // long names stay terminated.
  std::strncpy(info.device_name, props.name, sizeof info.device_name - 1);
  std::strncpy(info.gpu_arch, props.gcnArchName, sizeof info.gpu_arch - 1);
  return runtime_probe_from_info(info);
}

EngineResult<BackendBuildInfo> UnavailableFactory::build_info() const {
  return BackendBuildInfo{descriptor_.backend_id, descriptor_.model_family, "gfx1152",
                          hip_build_text(), 4};
}

EngineResult<RuntimeProbe> UnavailableFactory::probe(int32_t device_index) const {
  return probe_device(device_index, probe_failure_prefix_);
}

EngineResult<std::unique_ptr<Backend>> UnavailableFactory::load(const std::string&,
                                                                const LoadSettings&) const {
  // Loading always fails, whatever the path and settings.
  return engine_fail(NativeErrorKind::Unsupported,
                     "backend " + descriptor_.backend_id + " is not available in this build");
}

}  // namespace parvelin
