// Readings of DORV_* settings in the driver, from the calling thread's overlay, with the C
// library's lenient parsing (leading number, 0 or the fallback when there is none).
#pragma once

#include <cstdlib>

#include "settings/settings_c.h"

namespace parvelin::glm52 {

inline const char* setting_text(const char* name) { return settings_get_c(name); }
inline bool setting_present(const char* name) { return settings_get_c(name) != nullptr; }

inline int setting_atoi(const char* name, int absent) {
  const char* v = settings_get_c(name);
  return v != nullptr ? std::atoi(v) : absent;
}

inline float setting_strtof(const char* name, float absent) {
  const char* v = settings_get_c(name);
  return v != nullptr ? std::strtof(v, nullptr) : absent;
}

}  // namespace parvelin::glm52
