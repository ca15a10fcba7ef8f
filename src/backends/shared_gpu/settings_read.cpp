// Setting reads of the shared GPU host code. Values come from the calling thread's settings
// overlay, which the owning backend installs around every native call; never from the process
// environment.
#include <cerrno>
#include <cstdlib>

#include "backends/shared_gpu/context.h"
#include "backends/shared_gpu/ds4_gpu.h"
#include "backends/shared_gpu/g52_gpu.h"
#include "settings/settings_c.h"

extern "C" const char* g52_setting_lookup(const char* name) {
  return name != nullptr ? settings_get_c(name) : nullptr;
}

extern "C" const char* ds4_setting_lookup(const char* name) {
  return name != nullptr ? settings_get_c(name) : nullptr;
}

namespace parvelin::shared_gpu {
namespace {

int32_t leading_integer(const char* text) {
  errno = 0;
  const long value = std::strtol(text, nullptr, 10);
  return static_cast<int32_t>(value);
}

}  // namespace

const char* setting_lookup(Family family, const char* name) {
  return family == Family::Glm ? g52_setting_lookup(name) : ds4_setting_lookup(name);
}

bool setting_on(Family family, const char* name) {
  const char* value = setting_lookup(family, name);
  return value != nullptr && leading_integer(value) > 0;
}

bool setting_off(Family family, const char* name) {
  const char* value = setting_lookup(family, name);
  return value != nullptr && leading_integer(value) == 0;
}

int32_t setting_int(Family family, const char* name, int32_t fallback) {
  const char* value = setting_lookup(family, name);
  return value != nullptr ? leading_integer(value) : fallback;
}

}  // namespace parvelin::shared_gpu
