// A GgufFile together with the read-only map of the file it was parsed from; tensor byte
// ranges borrowed from it live as long as it does.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"
#include "storage/gguf_file.h"
#include "storage/mapped_file.h"

namespace parvelin {

struct MappedGguf {
  GgufFile file;
  MappedFile map;

  std::span<const uint8_t> bytes() const { return map.bytes(); }
  Expected<std::span<const uint8_t>> tensor_bytes(std::string_view name) const;
  Expected<std::span<const uint8_t>> tensor_bytes_at(size_t position) const;
};

// Opens read-only, maps the whole file and parses it. The path appears in messages as passed.
Expected<MappedGguf> open_gguf_mapped(const std::string& path);

}  // namespace parvelin
