// The three records of a chat-completion request body as the reader sees them: each field's
// key, JSON kind, null rule and where its value is stored, in declaration order (which is also
// the element order of the array form).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "serve/api/chat_request.h"

namespace parvelin::serve::request_fields {

enum class FieldKind : uint8_t {
  kString,
  kBool,
  kF32,
  kUsize,
  kU64,
  kValueList,  // array of generic values
  kAnyValue,
  kStreamOptions,
  kKwargs,
};

enum class RecordKind : uint8_t { kRequest, kStreamOptions, kKwargs };

// A decoded field value: text, boolean, f32, unsigned integer or generic JSON (also the marker
// that opens a nested record).
using Decoded = std::variant<std::string, bool, float, uint64_t, Json>;
using Store = void (*)(ChatCompletionRequest&, Decoded&&);

struct FieldSpec {
  std::string_view key;
  FieldKind kind;
  bool null_is_absent;  // a JSON null leaves the field unset instead of being a wrong type
  bool required;
  Store store;
};

struct RecordSpec {
  std::string_view name;
  std::span<const FieldSpec> fields;
  bool closed;  // unknown keys are refused instead of skipped
};

const RecordSpec& record_spec(RecordKind kind);
// Top-level keys that are not fields of the record but are kept for the request's checks.
std::span<const FieldSpec> checked_option_fields();
// What the reader expected, for "invalid type" messages.
std::string_view expected_text(FieldKind kind);
bool is_record(FieldKind kind);
RecordKind record_of(FieldKind kind);
// The nearest f32, as an IEEE narrowing does: magnitudes from FLT_MAX plus half an ulp up become
// infinite instead of being undefined behaviour.
float nearest_f32(double value);

}  // namespace parvelin::serve::request_fields
