// A parsed GGUF file (versions 2 and 3): metadata, tensor table and the aligned start of the
// tensor data. It owns copies of every key, string and name and holds no pointer into the file.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "storage/ggml_type.h"
#include "storage/metadata_value.h"

namespace parvelin {

struct TensorInfo {
  std::string name;
  std::vector<uint64_t> dims;  // 1 to 4, in file order
  uint64_t relative_offset = 0;
  uint64_t absolute_offset = 0;
  uint64_t byte_len = 0;
  GgmlType ggml_type = GgmlType::F32;

  uint64_t element_count() const;
};

// Older prefixes of the system's own metadata keys, tried after "parvelin" in this order.
inline constexpr std::string_view kProductPrefixes[] = {"parvelin", "turnal", "vebrik"};

struct GgufFile {
  uint32_t version = 0;
  uint64_t tensor_count = 0;
  uint64_t alignment = 32;
  uint64_t data_offset = 0;
  std::map<std::string, MetadataValue, std::less<>> metadata;
  std::vector<TensorInfo> tensors;
  std::map<std::string, size_t, std::less<>> tensor_index_by_name;

  static Expected<GgufFile> parse(std::span<const uint8_t> bytes);

  const MetadataValue* get(std::string_view key) const;
  std::optional<std::string> get_str(std::string_view key) const;
  std::optional<uint32_t> get_u32(std::string_view key) const;
  std::optional<StringArray> get_string_array(std::string_view key) const;
  // Move a large array out of the metadata; an entry of another kind stays in place.
  std::optional<I32Array> take_i32_array(std::string_view key);
  std::optional<StringArray> take_string_array(std::string_view key);

  // "<prefix>.<key>" for each product prefix; the first present key wins whatever its kind.
  const MetadataValue* product_value(std::string_view key) const;
  std::optional<uint32_t> product_u32(std::string_view key) const;
  std::optional<uint64_t> product_u64(std::string_view key) const;
  std::optional<std::string> product_str(std::string_view key) const;

  std::optional<size_t> tensor_index(std::string_view name) const;
  const TensorInfo* tensor_info(std::string_view name) const;
  // The tensor's bytes inside a caller-supplied copy or map of the same file.
  Expected<std::span<const uint8_t>> tensor_bytes(std::span<const uint8_t> file_bytes,
                                                  std::string_view name) const;
};

}  // namespace parvelin
