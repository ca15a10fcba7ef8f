// The error of every backend operation and of the engine facade.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <utility>

#include "common/result.h"

namespace parvelin {

enum class NativeErrorKind : uint8_t {
  InvalidInput = 0,
  Unsupported = 1,
  Cancelled = 2,
  ExecutionFailed = 3,
  ResourceExhausted = 4,
};

const char* native_error_kind_name(NativeErrorKind kind);

struct NativeEngineError {
  std::string message;
  // Errors the engine makes itself (registry, selection, seed plan, tokenizer) carry no kind.
  std::optional<NativeErrorKind> kind;

  static NativeEngineError of(NativeErrorKind kind, std::string message) {
    return {std::move(message), kind};
  }
  static NativeEngineError untyped(std::string message) { return {std::move(message), {}}; }

  // The kind as it crosses a flat interface: the enumerator's value, or 255 when absent.
  uint8_t kind_byte() const { return kind ? static_cast<uint8_t>(*kind) : 255; }
  // Record name with both fields, e.g. NativeEngineError { kind: Some(Cancelled), message: "..." }.
  std::string debug() const;
};

inline std::ostream& operator<<(std::ostream& os, const NativeEngineError& e) {
  return os << e.message;
}

template <class T>
using EngineResult = Result<T, NativeEngineError>;

inline Unexpected<NativeEngineError> engine_fail(NativeErrorKind kind, std::string message) {
  return {NativeEngineError::of(kind, std::move(message))};
}
inline Unexpected<NativeEngineError> engine_fail(std::string message) {
  return {NativeEngineError::untyped(std::move(message))};
}

}  // namespace parvelin
