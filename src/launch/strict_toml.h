// Strict reading of the small TOML files in the data directory (run presets, compatibility
// records): every key must be known, required keys must be present, numbers must fit their field
// and no value changes kind on the way in. Errors name what was found and what was expected.
#pragma once

#include <toml++/toml.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/result.h"
#include "launch/toml_value.h"

namespace parvelin::launch {

struct TomlPosition {
  uint32_t line = 0;  // 1-based
  uint32_t column = 0;
};

struct TomlError {
  std::string message;
  std::optional<TomlPosition> position;
};

template <class T>
using TomlResult = Result<T, TomlError>;

// The error with its position: "<message> at line L, column C".
std::string toml_error_text(const TomlError& error);
// The error together with the source line it points at, for start-up messages.
Error toml_error_with_source(const TomlError& error, std::string_view source);

// Parses a whole document. A key given twice is reported as "duplicate key `k` in ...".
TomlResult<toml::table> parse_toml_document(std::string_view text);

// Value readers. u64 and usize read alike and differ only in the type their messages expect.
TomlResult<uint32_t> read_toml_u32(const toml::node& node);
TomlResult<uint64_t> read_toml_u64(const toml::node& node);
TomlResult<uint64_t> read_toml_usize(const toml::node& node);
TomlResult<float> read_toml_f32(const toml::node& node);
TomlResult<bool> read_toml_bool(const toml::node& node);
TomlResult<std::string> read_toml_string(const toml::node& node);
// A table whose values are all strings, ordered by key bytes.
TomlResult<std::map<std::string, std::string>> read_toml_string_table(const toml::node& node);
// Any value, kept as read.
TomlResult<RawTomlValue> read_toml_raw(const toml::node& node);

// One key of a record: its name, whether it must be present, and how its value is stored.
struct TomlField {
  std::string_view name;
  bool required = true;
  std::function<TomlResult<void>(const toml::node&)> read;
};

// Stores the reader's value in `out` when it reads.
template <class T>
std::function<TomlResult<void>(const toml::node&)> into(
    T& out, TomlResult<T> (*reader)(const toml::node&)) {
  return [&out, reader](const toml::node& node) -> TomlResult<void> {
    auto value = reader(node);
    if (!value) return unexpected(std::move(value).error());
    out = std::move(value).value();
    return {};
  };
}

template <class T>
std::function<TomlResult<void>(const toml::node&)> into(
    std::optional<T>& out, TomlResult<T> (*reader)(const toml::node&)) {
  return [&out, reader](const toml::node& node) -> TomlResult<void> {
    auto value = reader(node);
    if (!value) return unexpected(std::move(value).error());
    out = std::move(value).value();
    return {};
  };
}

// Reads a table as a record: keys in document order, the first unknown key or unreadable value
// ends the reading; then the first required key that is absent, in declaration order.
TomlResult<void> read_toml_record(const toml::table& table, std::span<const TomlField> fields);

}  // namespace parvelin::launch
