#include "model/json_text.h"

#include "common/json_string.h"

namespace parvelin::model {
namespace {

struct Separators {
  const char* item;
  const char* key;
};

template <class AnyJson>
void append_json(std::string& out, const AnyJson& value, const Separators& sep) {
  switch (value.type()) {
    case AnyJson::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, member] : value.items()) {
        if (!first) out.append(sep.item);
        first = false;
        append_json_string(out, key);
        out.append(sep.key);
        append_json(out, member, sep);
      }
      out.push_back('}');
      return;
    }
    case AnyJson::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const AnyJson& element : value) {
        if (!first) out.append(sep.item);
        first = false;
        append_json(out, element, sep);
      }
      out.push_back(']');
      return;
    }
    case AnyJson::value_t::string:
      append_json_string(out, value.template get_ref<const std::string&>());
      return;
    case AnyJson::value_t::boolean:
    case AnyJson::value_t::number_integer:
    case AnyJson::value_t::number_unsigned:
    case AnyJson::value_t::number_float:
      out.append(value.dump());
      return;
    default:
      out.append("null");
      return;
  }
}

// Nesting depth check done before parsing, so that a document of any depth is refused in linear
// time without building it.
bool nesting_within_limit(std::string_view text) {
  size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxJsonNesting) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

}  // namespace

std::string compact_json(const Json& value) {
  std::string out;
  append_json(out, value, {",", ":"});
  return out;
}

std::string compact_json(const OrderedJson& value) {
  std::string out;
  append_json(out, value, {",", ":"});
  return out;
}

std::string spaced_json(const Json& value) {
  std::string out;
  append_json(out, value, {", ", ": "});
  return out;
}

std::optional<Json> parse_json_document(std::string_view text) {
  if (!nesting_within_limit(text)) return std::nullopt;
  try {
    Json parsed = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
    if (parsed.is_discarded()) return std::nullopt;
    return parsed;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace parvelin::model
