// The closed set of tensor type ids the system accepts (GGML numbering plus the system's own
// 4-bit formats 100 and 101), with their names and block geometry.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

namespace parvelin {

enum class GgmlType : uint32_t {
  F32 = 0,
  F16 = 1,
  Q4_0 = 2,
  Q4_1 = 3,
  Q5_0 = 6,
  Q5_1 = 7,
  Q8_0 = 8,
  Q8_1 = 9,
  Q2_K = 10,
  Q3_K = 11,
  Q4_K = 12,
  Q5_K = 13,
  Q6_K = 14,
  Q8_K = 15,
  IQ2_XXS = 16,
  IQ2_XS = 17,
  IQ3_XXS = 18,
  IQ1_S = 19,
  IQ4_NL = 20,
  IQ3_S = 21,
  IQ2_S = 22,
  IQ4_XS = 23,
  I8 = 24,
  I16 = 25,
  I32 = 26,
  I64 = 27,
  F64 = 28,
  BF16 = 30,
  MXFP4 = 39,
  ROCmFP4 = 100,
  ROCmFP4_FAST = 101,
};

std::optional<GgmlType> ggml_type_from_id(uint32_t id);

// Upper-case name, as the type prints in messages ("Q4_K", "ROCmFP4_FAST"); "type {id}" for a
// value outside the table (an id read from a file and cast without a check).
std::string ggml_type_name(GgmlType type);
std::ostream& operator<<(std::ostream& out, GgmlType type);

// Block geometry of a type in the table.
uint64_t ggml_block_elements(GgmlType type);
uint64_t ggml_block_bytes(GgmlType type);

// Bytes of n packed elements; none when n is not whole blocks or the length overflows u64.
std::optional<uint64_t> ggml_packed_byte_len(GgmlType type, uint64_t n);

}  // namespace parvelin

extern "C" {
// Lower-case name of a type id for GPU host code; "unknown" for ids outside the table.
// The strings are static.
const char* gguf_type_name(int32_t id);
}
