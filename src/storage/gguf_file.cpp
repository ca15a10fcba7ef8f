// Metadata and tensor lookups on a parsed GgufFile.
#include "storage/gguf_file.h"

namespace parvelin {
namespace {

// Yields the value only when the entry exists and holds exactly T, with no conversion. A u32 entry
// asked for as uint64_t gives nullopt.
template <class T>
std::optional<T> value_as(const MetadataValue* v) {
  if (v == nullptr || !std::holds_alternative<T>(*v)) return std::nullopt;
  return std::get<T>(*v);
}

// Moves the array out and erases its entry, so the map no longer holds a second copy of a large
// array. A missing key, or an entry of another kind, leaves the map unchanged and gives nullopt.
template <class T>
std::optional<T> take_as(std::map<std::string, MetadataValue, std::less<>>& metadata,
                         std::string_view key) {
  auto it = metadata.find(key);
  if (it == metadata.end() || !std::holds_alternative<T>(it->second)) return std::nullopt;
  T out = std::move(std::get<T>(it->second));
  metadata.erase(it);
  return out;
}

}  // namespace

// Multiplies all dimensions, so dims {4096, 32} give 131072. read_tensor refuses any tensor whose
// product would overflow u64, so tensors it produced never overflow here.
uint64_t TensorInfo::element_count() const {
  uint64_t n = 1;
  for (uint64_t d : dims) n *= d;
  return n;
}

const MetadataValue* GgufFile::get(std::string_view key) const {
  auto it = metadata.find(key);
  return it == metadata.end() ? nullptr : &it->second;
}

std::optional<std::string> GgufFile::get_str(std::string_view key) const {
  return value_as<std::string>(get(key));
}

std::optional<uint32_t> GgufFile::get_u32(std::string_view key) const {
  return value_as<uint32_t>(get(key));
}

std::optional<StringArray> GgufFile::get_string_array(std::string_view key) const {
  return value_as<StringArray>(get(key));
}

std::optional<I32Array> GgufFile::take_i32_array(std::string_view key) {
  return take_as<I32Array>(metadata, key);
}

std::optional<StringArray> GgufFile::take_string_array(std::string_view key) {
  return take_as<StringArray>(metadata, key);
}

// Tries "parvelin.<key>", then "turnal.<key>", then "vebrik.<key>". It stops at the first key that
// exists, so if that entry holds the wrong kind, the typed getters give nullopt and a later prefix
// is never consulted.
const MetadataValue* GgufFile::product_value(std::string_view key) const {
  for (std::string_view prefix : kProductPrefixes) {
    std::string full(prefix);
    full += '.';
    full += key;
    if (const MetadataValue* v = get(full)) return v;
  }
  return nullptr;
}

std::optional<uint32_t> GgufFile::product_u32(std::string_view key) const {
  return value_as<uint32_t>(product_value(key));
}

std::optional<uint64_t> GgufFile::product_u64(std::string_view key) const {
  const MetadataValue* v = product_value(key);
  // A u32 entry is widened to u64 and a u64 entry is returned as is. Any other kind, including a
  // smaller signed integer, gives nullopt.
  if (auto u32 = value_as<uint32_t>(v)) return *u32;
  return value_as<uint64_t>(v);
}

std::optional<std::string> GgufFile::product_str(std::string_view key) const {
  return value_as<std::string>(product_value(key));
}

std::optional<size_t> GgufFile::tensor_index(std::string_view name) const {
  auto it = tensor_index_by_name.find(name);
  if (it == tensor_index_by_name.end()) return std::nullopt;
  return it->second;
}

const TensorInfo* GgufFile::tensor_info(std::string_view name) const {
  auto pos = tensor_index(name);
  // The position is checked against tensors as well, so an index map that names a slot past the
  // table yields nullptr instead of an out-of-range element.
  if (!pos || *pos >= tensors.size()) return nullptr;
  return &tensors[*pos];
}

Expected<std::span<const uint8_t>> GgufFile::tensor_bytes(std::span<const uint8_t> file_bytes,
                                                          std::string_view name) const {
  const TensorInfo* t = tensor_info(name);
  if (t == nullptr) return fail("gguf: tensor not found: " + std::string(name));
  uint64_t end = 0;
  // file_bytes may be any span the caller supplies, not the one parse measured, so the range is
  // checked again. If offset plus length overflows or runs past the span, the call fails before
  // subspan is reached.
  bool overflow = __builtin_add_overflow(t->absolute_offset, t->byte_len, &end);
  if (overflow || end > file_bytes.size()) {
    return fail("gguf: tensor '" + t->name + "' range [" + std::to_string(t->absolute_offset) +
                ".." + std::to_string(end) + ") exceeds supplied bytes " +
                std::to_string(file_bytes.size()));
  }
  return file_bytes.subspan(t->absolute_offset, t->byte_len);
}

}  // namespace parvelin
