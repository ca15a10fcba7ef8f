/*
 * Turns the fixed C record a device probe fills into a RuntimeProbe, copying the numbers as they
 * are and reading each text field only up to its first NUL.
 */
#include "engine/runtime_info.h"

#include <cstring>

namespace parvelin {
namespace {

// strnlen stops at N, so a field with no NUL yields all N bytes instead of reading past the array.
template <size_t N>
std::string field_text(const char (&field)[N]) {
  return std::string(field, strnlen(field, N));
}

}  // namespace

RuntimeProbe runtime_probe_from_info(const RuntimeInfo& info) {
  return RuntimeProbe{
      .device_name = field_text(info.device_name),
      .gpu_arch = field_text(info.gpu_arch),
      .device_count = info.device_count,
      .selected_device = info.device_index,
      .runtime_version = info.runtime_version,
      .total_global_mem = info.total_global_mem,
  };
}

}  // namespace parvelin
