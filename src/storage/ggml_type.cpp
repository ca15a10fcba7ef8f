/*
 * Maps each accepted tensor type id to its names and block geometry through one constant table
 * searched linearly by id. The id lookup, the name printers, the block-geometry queries and the
 * packed-length computation all read that table, and the C entry point exposes its lower-case
 * names.
 */
#include "storage/ggml_type.h"

#include <array>
#include <string>

namespace parvelin {
namespace {

// One table row: block_elements values pack into block_bytes bytes, e.g. Q4_K packs 256 values
// into 144 bytes.
struct TypeTraits {
  GgmlType type;
  const char* name;
  const char* lower_name;
  uint32_t block_elements;
  uint32_t block_bytes;
};

constexpr std::array<TypeTraits, 31> kTypes{{
    {GgmlType::F32, "F32", "f32", 1, 4},
    {GgmlType::F16, "F16", "f16", 1, 2},
    {GgmlType::Q4_0, "Q4_0", "q4_0", 32, 18},
    {GgmlType::Q4_1, "Q4_1", "q4_1", 32, 20},
    {GgmlType::Q5_0, "Q5_0", "q5_0", 32, 22},
    {GgmlType::Q5_1, "Q5_1", "q5_1", 32, 24},
    {GgmlType::Q8_0, "Q8_0", "q8_0", 32, 34},
    {GgmlType::Q8_1, "Q8_1", "q8_1", 32, 36},
    {GgmlType::Q2_K, "Q2_K", "q2_K", 256, 84},
    {GgmlType::Q3_K, "Q3_K", "q3_K", 256, 110},
    {GgmlType::Q4_K, "Q4_K", "q4_K", 256, 144},
    {GgmlType::Q5_K, "Q5_K", "q5_K", 256, 176},
    {GgmlType::Q6_K, "Q6_K", "q6_K", 256, 210},
    {GgmlType::Q8_K, "Q8_K", "q8_K", 256, 292},
    {GgmlType::IQ2_XXS, "IQ2_XXS", "iq2_xxs", 256, 66},
    {GgmlType::IQ2_XS, "IQ2_XS", "iq2_xs", 256, 74},
    {GgmlType::IQ3_XXS, "IQ3_XXS", "iq3_xxs", 256, 98},
    {GgmlType::IQ1_S, "IQ1_S", "iq1_s", 256, 50},
    {GgmlType::IQ4_NL, "IQ4_NL", "iq4_nl", 32, 18},
    {GgmlType::IQ3_S, "IQ3_S", "iq3_s", 256, 110},
    {GgmlType::IQ2_S, "IQ2_S", "iq2_s", 256, 82},
    {GgmlType::IQ4_XS, "IQ4_XS", "iq4_xs", 256, 136},
    {GgmlType::I8, "I8", "i8", 1, 1},
    {GgmlType::I16, "I16", "i16", 1, 2},
    {GgmlType::I32, "I32", "i32", 1, 4},
    {GgmlType::I64, "I64", "i64", 1, 8},
    {GgmlType::F64, "F64", "f64", 1, 8},
    {GgmlType::BF16, "BF16", "bf16", 1, 2},
    {GgmlType::MXFP4, "MXFP4", "mxfp4", 32, 17},
    {GgmlType::ROCmFP4, "ROCmFP4", "rocmfp4", 32, 18},
    {GgmlType::ROCmFP4_FAST, "ROCmFP4_FAST", "rocmfp4_fast", 32, 17},
}};

// A linear scan over the 31 rows; null for an id with no row, such as 4, 5 or 29.
const TypeTraits* find_traits(uint32_t id) {
  for (const TypeTraits& t : kTypes) {
    if (static_cast<uint32_t>(t.type) == id) return &t;
  }
  return nullptr;
}

// Every GgmlType value is in the table, so the lookup cannot miss for a valid enumerator.
const TypeTraits& traits(GgmlType type) { return *find_traits(static_cast<uint32_t>(type)); }

}  // namespace

std::optional<GgmlType> ggml_type_from_id(uint32_t id) {
  const TypeTraits* t = find_traits(id);
  if (t == nullptr) return std::nullopt;
  return t->type;
}

std::string ggml_type_name(GgmlType type) {
  const auto id = static_cast<uint32_t>(type);
  const TypeTraits* t = find_traits(id);
  return t != nullptr ? t->name : "type " + std::to_string(id);
}

std::ostream& operator<<(std::ostream& out, GgmlType type) { return out << ggml_type_name(type); }

uint64_t ggml_block_elements(GgmlType type) { return traits(type).block_elements; }
uint64_t ggml_block_bytes(GgmlType type) { return traits(type).block_bytes; }

// Example: Q4_K with n = 512 gives 2 blocks of 144, so 288 bytes; n = 300 leaves 300 & 255 = 44
// and returns none.
std::optional<uint64_t> ggml_packed_byte_len(GgmlType type, uint64_t n) {
  const uint64_t elements = ggml_block_elements(type);
  const uint64_t bytes = ggml_block_bytes(type);
  // The mask equals n % elements only because every block_elements in the table is 1, 32 or 256, a
  // power of two.
  if ((n & (elements - 1)) != 0) return std::nullopt;
  uint64_t blocks = n / elements;
  uint64_t len = 0;
  // blocks is at most n, so only the multiply by the block size can overflow u64.
  if (__builtin_mul_overflow(blocks, bytes, &len)) return std::nullopt;
  return len;
}

}  // namespace parvelin

// Negative ids are answered before the cast to unsigned; the returned names are string literals in
// the table, so they outlive every call.
extern "C" const char* gguf_type_name(int32_t id) {
  if (id < 0) return "unknown";
  const auto* t = parvelin::find_traits(static_cast<uint32_t>(id));
  return t == nullptr ? "unknown" : t->lower_name;
}
