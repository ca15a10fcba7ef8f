// The error of every expert-runtime operation: a fixed text and a code the flat interface
// returns (1 arguments/settings/overflow, 2 store mismatch, 3 cache, 4 direct-read I/O).
#pragma once

#include <cstdint>
#include <string>

#include "common/result.h"
#include "mem/parvelin_error.h"

namespace parvelin::runtime {

inline constexpr uint32_t kCodeArgument = 1;
inline constexpr uint32_t kCodeStore = 2;
inline constexpr uint32_t kCodeCache = 3;
inline constexpr uint32_t kCodeRead = 4;
inline constexpr uint32_t kCodeInternal = 5;  // a fault stopped at the flat boundary

struct RuntimeError {
  std::string message;
  uint32_t code = kCodeArgument;
};

template <class T>
using RuntimeResult = Result<T, RuntimeError>;

inline Unexpected<RuntimeError> runtime_fail(uint32_t code, std::string message) {
  return {RuntimeError{std::move(message), code}};
}

inline Unexpected<RuntimeError> cache_fail(const mem::ParvelinError& error) {
  return runtime_fail(kCodeCache, error.display());
}

}  // namespace parvelin::runtime
