/*
 * Wraps the toml++ parser with strict reading. parse_toml_document turns a thrown parse error into
 * a positioned TomlError; the read_toml_* functions check one node's type and range;
 * read_toml_record walks a table's keys in source order against a list of known fields. Errors
 * carry a message and, when known, a line and column, and toml_error_text and
 * toml_error_with_source render them, the latter with the source line and a caret.
 */
#include "launch/strict_toml.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>
#include <vector>

#include "common/format.h"

namespace parvelin::launch {
namespace {

// Lines count from 1; a line of 0 means the node carries no source position, so none is reported.
std::optional<TomlPosition> position_of(const toml::source_region& region) {
  if (region.begin.line == 0) return std::nullopt;
  return TomlPosition{region.begin.line, region.begin.column};
}

TomlError error_at(const toml::node& node, std::string message) {
  return {std::move(message), position_of(node.source())};
}

// Renders a value through its stream operator, which the date and time types have.
template <class T>
std::string streamed(const T& value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

// Empty text for a node that is none of the three date and time kinds.
std::string datetime_text(const toml::node& node) {
  if (auto* d = node.as_date()) return streamed(d->get());
  if (auto* t = node.as_time()) return streamed(t->get());
  if (auto* dt = node.as_date_time()) return streamed(dt->get());
  return {};
}

// What was found, as the type and value messages word it.
std::string found_text(const toml::node& node) {
  // Anything not matched above, tables included, is worded as "map".
  switch (node.type()) {
    case toml::node_type::string:
      return "string " + debug_quote(node.as_string()->get());
    case toml::node_type::integer:
      return "integer `" + std::to_string(node.as_integer()->get()) + "`";
    case toml::node_type::floating_point:
      return "floating point `" + debug_float(node.as_floating_point()->get()) + "`";
    case toml::node_type::boolean:
      return std::string("boolean `") + (node.as_boolean()->get() ? "true" : "false") + "`";
    case toml::node_type::date:
    case toml::node_type::time:
    case toml::node_type::date_time:
      return "datetime `" + datetime_text(node) + "`";
    case toml::node_type::array:
      return "sequence";
    default:
      return "map";
  }
}

TomlError invalid_type(const toml::node& node, std::string_view expected) {
  return error_at(node,
                  "invalid type: " + found_text(node) + ", expected " + std::string(expected));
}

TomlError invalid_value(const toml::node& node, std::string_view expected) {
  return error_at(node,
                  "invalid value: " + found_text(node) + ", expected " + std::string(expected));
}

// A non-integer fails as an invalid type, while a negative integer or one above max fails as an
// invalid value; reading -1 as u32 gives "invalid value: integer `-1`, expected u32".
TomlResult<uint64_t> read_unsigned(const toml::node& node, uint64_t max,
                                   std::string_view expected) {
  const auto* integer = node.as_integer();
  if (integer == nullptr) return unexpected(invalid_type(node, expected));
  const int64_t value = integer->get();
  // Testing value < 0 first keeps the cast to uint64_t from turning a negative into a huge number.
  if (value < 0 || static_cast<uint64_t>(value) > max) {
    return unexpected(invalid_value(node, expected));
  }
  return static_cast<uint64_t>(value);
}

std::string debug_of(const toml::node& node);

// For example, [1, 2] is rendered as Array([Integer(1), Integer(2)]).
std::string debug_array(const toml::array& array) {
  std::string out = "Array([";
  for (size_t i = 0; i < array.size(); ++i) {
    if (i > 0) out += ", ";
    out += debug_of(*array.get(i));
  }
  return out + "])";
}

std::string debug_table(const toml::table& table) {
  std::string out = "Table({";
  bool first = true;
  for (const auto& [key, value] : table) {
    if (!first) out += ", ";
    first = false;
    out += debug_quote(key.str()) + ": " + debug_of(value);
  }
  return out + "})";
}

// Renders a node as nested, type-tagged text, which becomes the debug text of a raw value; all
// date and time kinds fall to the default case.
std::string debug_of(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string:
      return "String(" + debug_quote(node.as_string()->get()) + ")";
    case toml::node_type::integer:
      return "Integer(" + std::to_string(node.as_integer()->get()) + ")";
    case toml::node_type::floating_point:
      return "Float(" + debug_float(node.as_floating_point()->get()) + ")";
    case toml::node_type::boolean:
      return std::string("Boolean(") + (node.as_boolean()->get() ? "true" : "false") + ")";
    case toml::node_type::array:
      return debug_array(*node.as_array());
    case toml::node_type::table:
      return debug_table(*node.as_table());
    default:
      return "Datetime(" + datetime_text(node) + ")";
  }
}

// Date, time and date-time nodes all map to TomlKind::Datetime through the default case.
TomlKind kind_of(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string:
      return TomlKind::String;
    case toml::node_type::integer:
      return TomlKind::Integer;
    case toml::node_type::floating_point:
      return TomlKind::Float;
    case toml::node_type::boolean:
      return TomlKind::Boolean;
    case toml::node_type::array:
      return TomlKind::Array;
    case toml::node_type::table:
      return TomlKind::Table;
    default:
      return TomlKind::Datetime;
  }
}

// The parser words a repeated key as "...: cannot redefine existing <kind> '<key>'"; the key is
// the text between the last pair of single quotes.
std::optional<std::string> redefined_key(std::string_view description) {
  // Any other parser message is left as the parser worded it.
  if (description.find("cannot redefine existing ") == std::string_view::npos) {
    return std::nullopt;
  }
  // For "...: cannot redefine existing integer 'x'", close is the final quote and open the one
  // before it, giving x; close of 0 is refused so close - 1 cannot wrap.
  const size_t close = description.rfind('\'');
  if (close == std::string_view::npos || close == 0) return std::nullopt;
  const size_t open = description.rfind('\'', close - 1);
  if (open == std::string_view::npos) return std::nullopt;
  return std::string(description.substr(open + 1, close - open - 1));
}

// The header of the table that holds line `line`: none for the document root.
std::optional<std::string> enclosing_table(std::string_view text, uint32_t line) {
  std::optional<std::string> header;
  uint32_t current = 1;
  size_t start = 0;
  while (current < line && start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view row = text.substr(start, end - start);
    const size_t first = row.find_first_not_of(" \t");
    // Only a line whose first non-blank character is '[' counts; leading brackets and spaces are
    // stripped and the name ends at the first ']', so "[[ items ]]" yields items.
    if (first != std::string_view::npos && row[first] == '[') {
      const size_t close = row.find(']', first);
      std::string_view name =
          row.substr(first, close == std::string_view::npos ? row.npos : close - first);
      while (!name.empty() && (name.front() == '[' || name.front() == ' ')) name.remove_prefix(1);
      while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
      header = std::string(name);
    }
    start = end + 1;
    ++current;
  }
  return header;
}

TomlError syntax_error(const toml::parse_error& error, std::string_view text) {
  // The parser's description and position are kept unless the error is a repeated key, which is
  // reworded to name the key and its table.
  TomlError out{std::string(error.description()), position_of(error.source())};
  if (auto key = redefined_key(error.description())) {
    auto table = out.position ? enclosing_table(text, out.position->line) : std::nullopt;
    out.message = "duplicate key `" + *key + "` in " +
                  (table ? "table `" + *table + "`" : std::string("document root"));
  }
  return out;
}

// Fields a and b give "one of `a`, `b`"; a single field is named alone without "one of".
std::string expected_fields(std::span<const TomlField> fields) {
  if (fields.empty()) return "there are no fields";
  if (fields.size() == 1) return "`" + std::string(fields[0].name) + "`";
  std::string out = "one of ";
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += ", ";
    out += "`" + std::string(fields[i].name) + "`";
  }
  return out;
}

bool before(const toml::source_region& a, const toml::source_region& b) {
  if (a.begin.line != b.begin.line) return a.begin.line < b.begin.line;
  return a.begin.column < b.begin.column;
}

// Empty text when the source has fewer lines than asked; a trailing carriage return is dropped so
// CRLF files print cleanly above the caret.
std::string_view source_line(std::string_view text, uint32_t line) {
  size_t start = 0;
  for (uint32_t current = 1; current < line; ++current) {
    const size_t end = text.find('\n', start);
    if (end == std::string_view::npos) return {};
    start = end + 1;
  }
  size_t end = text.find('\n', start);
  if (end == std::string_view::npos) end = text.size();
  std::string_view row = text.substr(start, end - start);
  if (!row.empty() && row.back() == '\r') row.remove_suffix(1);
  return row;
}

}  // namespace

std::string toml_error_text(const TomlError& error) {
  if (!error.position) return error.message;
  return error.message + " at line " + std::to_string(error.position->line) + ", column " +
         std::to_string(error.position->column);
}

Error toml_error_with_source(const TomlError& error, std::string_view source) {
  std::string text = toml_error_text(error);
  if (error.position) {
    const std::string number = std::to_string(error.position->line);
    const std::string gutter(number.size(), ' ');
    // A column of 0 is raised to 1 so the caret padding of column - 1 cannot wrap around.
    const uint32_t column = std::max<uint32_t>(error.position->column, 1);
    text += "\n" + gutter + " |\n" + number + " | " +
            std::string(source_line(source, error.position->line)) + "\n" + gutter + " | " +
            std::string(column - 1, ' ') + "^";
  }
  return Error(std::move(text));
}

TomlResult<toml::table> parse_toml_document(std::string_view text) {
  try {
    // A syntax error arrives as a thrown parse_error and is returned as a TomlError carrying its
    // position.
    return toml::parse(text);
  } catch (const toml::parse_error& error) {
    return unexpected(syntax_error(error, text));
  }
}

TomlResult<uint32_t> read_toml_u32(const toml::node& node) {
  // Reads as u64 bounded by the u32 maximum, so the narrowing cast below cannot lose bits.
  auto value = read_unsigned(node, std::numeric_limits<uint32_t>::max(), "u32");
  if (!value) return unexpected(std::move(value).error());
  return static_cast<uint32_t>(*value);
}

TomlResult<uint64_t> read_toml_u64(const toml::node& node) {
  // Differs from read_toml_u64 only in the type word the error messages use.
  return read_unsigned(node, std::numeric_limits<uint64_t>::max(), "u64");
}

TomlResult<uint64_t> read_toml_usize(const toml::node& node) {
  return read_unsigned(node, std::numeric_limits<uint64_t>::max(), "usize");
}

TomlResult<float> read_toml_f32(const toml::node& node) {
  // An integer is accepted where a float is expected, so 1 reads as 1.0; the double is narrowed to
  // float.
  if (const auto* f = node.as_floating_point()) return static_cast<float>(f->get());
  if (const auto* i = node.as_integer()) return static_cast<float>(i->get());
  return unexpected(invalid_type(node, "f32"));
}

TomlResult<bool> read_toml_bool(const toml::node& node) {
  if (const auto* b = node.as_boolean()) return b->get();
  return unexpected(invalid_type(node, "a boolean"));
}

TomlResult<std::string> read_toml_string(const toml::node& node) {
  if (const auto* s = node.as_string()) return s->get();
  return unexpected(invalid_type(node, "a string"));
}

TomlResult<std::map<std::string, std::string>> read_toml_string_table(const toml::node& node) {
  const auto* table = node.as_table();
  // The first value that is not a string fails the whole table, with that value's own position.
  if (table == nullptr) return unexpected(invalid_type(node, "a map"));
  std::map<std::string, std::string> out;
  for (const auto& [key, value] : *table) {
    auto text = read_toml_string(value);
    if (!text) return unexpected(std::move(text).error());
    out.emplace(std::string(key.str()), std::move(*text));
  }
  return out;
}

TomlResult<RawTomlValue> read_toml_raw(const toml::node& node) {
  // Never fails: the kind and debug text are always filled, while the boolean and string members
  // are set only for a node of that kind, so the kind tells which is meaningful.
  RawTomlValue out;
  out.kind = kind_of(node);
  if (const auto* b = node.as_boolean()) out.boolean = b->get();
  if (const auto* s = node.as_string()) out.string = s->get();
  out.debug = debug_of(node);
  return out;
}

TomlResult<void> read_toml_record(const toml::table& table, std::span<const TomlField> fields) {
  // The table's iteration order need not follow the file, so entries are sorted by key position to
  // report the first bad key as it appears in the text.
  std::vector<std::pair<const toml::key*, const toml::node*>> entries;
  for (const auto& [key, value] : table) entries.emplace_back(&key, &value);
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return before(a.first->source(), b.first->source());
  });
  std::vector<bool> seen(fields.size(), false);
  for (const auto& [key, value] : entries) {
    auto field = std::find_if(fields.begin(), fields.end(),
                              [&](const TomlField& f) { return f.name == key->str(); });
    // Key y with fields a and b fails as "unknown field `y`, expected one of `a`, `b`", at the
    // key's position.
    if (field == fields.end()) {
      return unexpected(TomlError{
          "unknown field `" + std::string(key->str()) + "`, expected " + expected_fields(fields),
          position_of(key->source())});
    }
    auto read = field->read(*value);
    // The first field that fails to read stops the walk, so later keys are not read.
    if (!read) return read;
    seen[static_cast<size_t>(field - fields.begin())] = true;
  }
  // Missing fields are checked only after every present key has been read, and carry no position
  // since there is no text to point at.
  for (size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].required && !seen[i]) {
      return unexpected(TomlError{"missing field `" + std::string(fields[i].name) + "`", {}});
    }
  }
  return {};
}

}  // namespace parvelin::launch
