// One GGUF metadata value as the reader keeps it. Wire types are folded into these kinds:
// narrow integers widen to U32/I32; arrays of strings, of i32 and of the other integer kinds are
// kept, arrays of floats, bools and arrays are Skipped.
// Readers take a value as the field it sets through storage/metadata_read.h.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace parvelin {

struct Skipped {
  bool operator==(const Skipped&) const = default;
};

using StringArray = std::vector<std::string>;
using I32Array = std::vector<int32_t>;
// An integer array of any element kind but i32, in its stored kind, so that a reader can check
// each value against the field it sets (storage/metadata_read.h).
using IntegerArray = std::variant<std::vector<uint8_t>, std::vector<int8_t>, std::vector<uint16_t>,
                                  std::vector<int16_t>, std::vector<uint32_t>,
                                  std::vector<uint64_t>, std::vector<int64_t>>;

// Alternative order is fixed: MetadataKind mirrors the variant index.
using MetadataValue = std::variant<uint32_t, int32_t, float, uint64_t, int64_t, double, bool,
                                   std::string, StringArray, I32Array, IntegerArray, Skipped>;

enum class MetadataKind : uint8_t {
  U32,
  I32,
  F32,
  U64,
  I64,
  F64,
  Bool,
  String,
  StringArray,
  I32Array,
  IntegerArray,
  Skipped
};

inline MetadataKind metadata_kind(const MetadataValue& value) {
  return static_cast<MetadataKind>(value.index());
}

}  // namespace parvelin
