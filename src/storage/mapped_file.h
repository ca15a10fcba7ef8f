// A whole file mapped read-only and shared. The descriptor is closed as soon as the map exists;
// the map is released with the object.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "common/error.h"

namespace parvelin {

class MappedFile {
 public:
  MappedFile() = default;
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  std::span<const uint8_t> bytes() const { return {data_, size_}; }

  // Adopts an existing read-only map of size bytes.
  MappedFile(const uint8_t* data, uint64_t size) : data_(data), size_(size) {}

 private:
  const uint8_t* data_ = nullptr;
  uint64_t size_ = 0;
};

// Which fixed texts a failed open reports; the GGUF reader and the expert-store reader word
// their failures differently.
enum class MapMessages : uint8_t { Gguf, ExpertStore };

Expected<MappedFile> map_file_readonly(const std::string& path, MapMessages messages);

}  // namespace parvelin
