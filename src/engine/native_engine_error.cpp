/*
 * Printable forms of engine errors: the kind's enumerator name and a debug record with both
 * fields.
 */
#include "engine/native_engine_error.h"

#include "common/format.h"

namespace parvelin {

const char* native_error_kind_name(NativeErrorKind kind) {
  switch (kind) {
    case NativeErrorKind::InvalidInput: return "InvalidInput";
    case NativeErrorKind::Unsupported: return "Unsupported";
    case NativeErrorKind::Cancelled: return "Cancelled";
    case NativeErrorKind::ExecutionFailed: return "ExecutionFailed";
    case NativeErrorKind::ResourceExhausted: return "ResourceExhausted";
  }
  // Reached only for a value that matches none of the five enumerators.
  return "Unknown";
}

std::string NativeEngineError::debug() const {
  // An untyped error prints its kind as None.
  std::string kind_text = kind ? std::string("Some(") + native_error_kind_name(*kind) + ")" : "None";
  return "NativeEngineError { kind: " + kind_text + ", message: " + debug_quote(message) + " }";
}

}  // namespace parvelin
