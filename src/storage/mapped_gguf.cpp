/*
 * Hands out tensor byte ranges from the map a MappedGguf owns, either by name through
 * GgufFile::tensor_bytes or by position in the tensor table. open_gguf_mapped builds one by
 * mapping the file and then parsing the mapped bytes.
 */
#include "storage/mapped_gguf.h"

#include "common/try.h"

namespace parvelin {

Expected<std::span<const uint8_t>> MappedGguf::tensor_bytes(std::string_view name) const {
  return file.tensor_bytes(bytes(), name);
}

Expected<std::span<const uint8_t>> MappedGguf::tensor_bytes_at(size_t position) const {
  const std::string prefix = "gguf: tensor index " + std::to_string(position);
  if (position >= file.tensors.size()) return fail(prefix + " is out of range");
  const TensorInfo& t = file.tensors[position];
  const auto all = bytes();
  uint64_t end = 0;
  // Repeats the bounds test tensor_bytes makes, so a position whose range overflows or ends past
  // the mapped bytes fails instead of yielding a span beyond them.
  if (__builtin_add_overflow(t.absolute_offset, t.byte_len, &end) || end > all.size()) {
    return fail(prefix + " range [" + std::to_string(t.absolute_offset) + ".." +
                std::to_string(end) + ") exceeds supplied bytes " + std::to_string(all.size()));
  }
  return all.subspan(t.absolute_offset, t.byte_len);
}

Expected<MappedGguf> open_gguf_mapped(const std::string& path) {
  PARVELIN_TRY(map, map_file_readonly(path, MapMessages::Gguf));
  PARVELIN_TRY(file, GgufFile::parse(map.bytes()));
  // The parsed file copies every string it needs, so it can be moved alongside the map without any
  // pointer going stale.
  return MappedGguf{std::move(file), std::move(map)};
}

}  // namespace parvelin
