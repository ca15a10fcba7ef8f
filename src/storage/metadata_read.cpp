/*
 * Converts stored metadata values into the kinds callers ask for. Any stored integer kind is
 * accepted when its value fits the target, and everything else is refused with a message naming
 * the key, the stored kind and value, and what was expected. integer_field and integer_list do the
 * range checks with std::in_range. file_integer adds the rule that an absent key means no value
 * rather than an error. stored_value_text supplies the "is stored as" wording that every refusal
 * shares.
 */
#include "storage/metadata_read.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "common/try.h"

namespace parvelin {
namespace {

// bool counts as integral in C++, so it is excluded here. As a result a bool never satisfies an
// integer field, and only metadata_flag accepts it.
template <class V>
constexpr bool kIsInteger = std::is_integral_v<V> && !std::is_same_v<V, bool>;

// The shortest text that reads back to the same value, in exponent form when that is shorter.
template <class F>
std::string shortest(F value) {
  char buf[64];
  const auto end = std::to_chars(buf, buf + sizeof buf, value).ptr;
  return std::string(buf, end);
}

// "u32", "i64", "f64".
template <class V>
std::string kind_name() {
  // int32_t gives "i32", uint64_t gives "u64" and double gives "f64".
  const char* letter = std::is_floating_point_v<V> ? "f" : std::is_signed_v<V> ? "i" : "u";
  return letter + std::to_string(sizeof(V) * 8);
}

Unexpected<Error> refused(std::string_view key, const MetadataValue& value,
                          std::string_view expected) {
  return fail(std::string(key) + " is stored as " + stored_value_text(value) + "; expected " +
              std::string(expected));
}

// "from 0 to 4294967295".
template <class T>
std::string range_text() {
  return "from " + std::to_string(std::numeric_limits<T>::min()) + " to " +
         std::to_string(std::numeric_limits<T>::max());
}

template <class T>
Expected<T> integer_field(std::string_view key, const MetadataValue& value) {
  // Tracks whether the value was an integer at all, which decides the wording. Asking for a u32
  // from i64 -5 gives "key is stored as i64 -5; expected an integer from 0 to 4294967295", while a
  // string gives only "expected an integer".
  bool integer = false;
  std::optional<T> field;
  std::visit(
      [&](const auto& v) {
        if constexpr (kIsInteger<std::decay_t<decltype(v)>>) {
          integer = true;
          if (std::in_range<T>(v)) field = static_cast<T>(v);
        }
      },
      value);
  if (field) return *field;
  if (!integer) return refused(key, value, "an integer");
  return refused(key, value, "an integer " + range_text<T>());
}

// Each value of an integer array of any element kind as T, the first that does not fit refused
// as "{key}[{index}] is stored as ...".
template <class T>
Expected<std::vector<T>> integer_list(std::string_view key, const MetadataValue& value) {
  std::optional<std::string> misfit;
  auto convert = [&](const auto& items) {
    using Item = typename std::decay_t<decltype(items)>::value_type;
    std::vector<T> list;
    list.reserve(items.size());
    // Stops at the first element that does not fit, so only that index is reported and the partly
    // built list is discarded.
    for (size_t i = 0; i < items.size() && !misfit; ++i) {
      if (std::in_range<T>(items[i])) {
        list.push_back(static_cast<T>(items[i]));
      } else {
        misfit = std::string(key) + "[" + std::to_string(i) + "] is stored as " +
                 kind_name<Item>() + " " + std::to_string(items[i]) + "; expected an integer " +
                 range_text<T>();
      }
    }
    return list;
  };
  std::vector<T> list;
  // I32Array is a separate alternative from the IntegerArray variant, so both have to be checked
  // before the value is refused.
  if (const auto* i32 = std::get_if<I32Array>(&value)) {
    list = convert(*i32);
  } else if (const auto* other = std::get_if<IntegerArray>(&value)) {
    list = std::visit(convert, *other);
  } else {
    return refused(key, value, "an array of integers");
  }
  if (misfit) return fail(std::move(*misfit));
  return list;
}

template <class T>
Expected<std::optional<T>> file_integer(const GgufFile& file, std::string_view key) {
  const MetadataValue* value = file.get(key);
  // An absent key is a success holding no value, so the caller can supply a default, as
  // alignment_of does with 32.
  if (value == nullptr) return std::optional<T>();
  PARVELIN_TRY(field, integer_field<T>(key, *value));
  return std::optional<T>(field);
}

}  // namespace

Expected<uint32_t> metadata_u32(std::string_view key, const MetadataValue& value) {
  return integer_field<uint32_t>(key, value);
}

Expected<uint64_t> metadata_u64(std::string_view key, const MetadataValue& value) {
  return integer_field<uint64_t>(key, value);
}

Expected<float> metadata_f32(std::string_view key, const MetadataValue& value) {
  if (const float* v = std::get_if<float>(&value)) return *v;
  if (const double* v = std::get_if<double>(&value)) {
    // NaN and infinities convert unchanged. A finite double beyond float's largest value, such as
    // 1e39, is refused rather than becoming an infinity.
    if (!std::isfinite(*v) || std::fabs(*v) <= std::numeric_limits<float>::max()) {
      return static_cast<float>(*v);
    }
    return refused(key, value, "a value within the f32 range");
  }
  return refused(key, value, "an f32");
}

Expected<bool> metadata_flag(std::string_view key, const MetadataValue& value) {
  std::optional<bool> flag;
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, bool>) flag = v;
        // Integers of every width count as flags: zero is false and any other value is true.
        if constexpr (kIsInteger<V>) flag = v != 0;
      },
      value);
  if (flag) return *flag;
  return refused(key, value, "a bool or an integer");
}

Expected<std::vector<int32_t>> metadata_i32_list(std::string_view key, const MetadataValue& value) {
  return integer_list<int32_t>(key, value);
}

Expected<std::optional<uint32_t>> read_u32(const GgufFile& file, std::string_view key) {
  return file_integer<uint32_t>(file, key);
}

Expected<std::optional<uint64_t>> read_u64(const GgufFile& file, std::string_view key) {
  return file_integer<uint64_t>(file, key);
}

std::string stored_value_text(const MetadataValue& value) {
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, bool>) {
          return "a bool";
        } else if constexpr (std::is_same_v<V, std::string>) {
          return "a string";
        } else if constexpr (std::is_floating_point_v<V>) {
          return kind_name<V>() + " " + shortest(v);
        } else if constexpr (kIsInteger<V>) {
          return kind_name<V>() + " " + std::to_string(v);
        } else {
          return "an array";  // of strings, of integers, or of a kind the reader skips
        }
      },
      value);
}

}  // namespace parvelin
