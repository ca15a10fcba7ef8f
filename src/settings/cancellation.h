// The cancellation test of the prefill paths.
#pragma once

#include <cstdint>

namespace parvelin::settings {

// True when either one-byte flag is non-zero; b is read only when a is 0. The flags are set
// from other threads, so they are read atomically; a null pointer counts as a clear flag.
inline bool is_cancelled(const uint8_t* a, const uint8_t* b) {
  if (a != nullptr && __atomic_load_n(a, __ATOMIC_ACQUIRE) != 0) return true;
  return b != nullptr && __atomic_load_n(b, __ATOMIC_ACQUIRE) != 0;
}

}  // namespace parvelin::settings
