/*
 * Fills a RuntimeInfo record from HIP queries for one device and turns that record into a probe
 * result. probe writes the record only after every query has succeeded, so a failure leaves it as
 * the caller set it. The C entry wraps probe so that no exception leaves it. qwen_runtime_probe
 * calls the entry with a zeroed 512-byte message buffer.
 */
#include "backends/qwen35moe/runtime_probe.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "gpu/hip.h"

namespace parvelin::qwen35moe {
namespace {

void write_message(char* buffer, uint64_t size, std::string_view message) {
  if (buffer == nullptr || size == 0) return;
  // Truncates to size - 1 bytes and terminates with a NUL, so a size of 4 with "abcdef" writes
  // "abc".
  const size_t n = static_cast<size_t>(std::min<uint64_t>(message.size(), size - 1));
  std::memcpy(buffer, message.data(), n);
  buffer[n] = '\0';
}

std::string_view hip_message(hipError_t code) {
  const char* text = hipGetErrorString(code);
  return text != nullptr ? std::string_view(text) : std::string_view();
}

// Copies a property text, which need not hold a NUL of its own, cut to the field less one byte.
template <size_t N, size_t M>
void copy_field(char (&field)[N], const char (&text)[M]) {
  // strnlen stops at the first NUL or at min(N - 1, M) bytes, so it never reads past the text and
  // the field keeps a final zero; the rest is zero-filled. With N of 8 and a 10-byte unterminated
  // text, 7 bytes are copied.
  const size_t n = strnlen(text, std::min(N - 1, M));
  std::memcpy(field, text, n);
  std::memset(field + n, 0, N - n);
}

int32_t probe(int32_t device, RuntimeInfo* info, char* error, uint64_t error_size) {
  auto failed = [&](std::string_view message) {
    write_message(error, error_size, message);
    return -1;
  };
  // A mismatched struct_size refuses the call before anything in the record is written.
  if (info == nullptr || info->struct_size != sizeof(RuntimeInfo)) {
    return failed("invalid runtime-info structure");
  }
  int count = 0;
  if (hipError_t e = hipGetDeviceCount(&count); e != hipSuccess) return failed(hip_message(e));
  if (device < 0 || device >= count) return failed("selected HIP device is out of range");
  hipDeviceProp_t props;
  std::memset(&props, 0, sizeof props);
  if (hipError_t e = hipGetDeviceProperties(&props, device); e != hipSuccess) {
    return failed(hip_message(e));
  }
  int version = 0;
  if (hipError_t e = hipRuntimeGetVersion(&version); e != hipSuccess) {
    return failed(hip_message(e));
  }
  size_t total = 0;
  if (hipError_t e = hipDeviceTotalMem(&total, device); e != hipSuccess) {
    return failed(hip_message(e));
  }
  info->device_count = count;
  info->device_index = device;
  info->runtime_version = version;
  info->total_global_mem = total;
  copy_field(info->device_name, props.name);
  copy_field(info->gpu_arch, props.gcnArchName);
  write_message(error, error_size, "");
  return 0;
}

}  // namespace

EngineResult<RuntimeProbe> qwen_runtime_probe(int32_t device, QwenProbeEntry entry) {
  RuntimeInfo info{};
  info.struct_size = sizeof(RuntimeInfo);
  char error[kProbeErrorBytes] = {};
  // If the entry fails without writing a message, the zeroed buffer leaves the error text as just
  // the prefix.
  if (entry(device, &info, error, sizeof error) != 0) {
    return engine_fail(NativeErrorKind::ExecutionFailed,
                       std::string("Qwen runtime probe failed: ") + error);
  }
  return runtime_probe_from_info(info);
}

}  // namespace parvelin::qwen35moe

extern "C" int32_t q35_gpu_probe(int32_t device, parvelin::RuntimeInfo* info, char* error,
                                 uint64_t error_size) {
  try {
    return parvelin::qwen35moe::probe(device, info, error, error_size);
  } catch (...) {
    return -1;
  }
}
