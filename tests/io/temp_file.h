// A scratch file under the build's temporary directory, removed with its directory.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace parvelin::io::testing {

class TempDir {
 public:
  // Under the build tree: direct I/O needs a disk file system, which the system's temporary
  // directory may not be.
  TempDir() {
    const std::filesystem::path base = std::filesystem::path(PARVELIN_BINARY_DIR) / "test-tmp";
    std::filesystem::create_directories(base);
    std::string pattern = (base / "parvelin-io-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Bytes whose value depends on their offset, so a read from the wrong place shows.
inline std::vector<unsigned char> pattern_bytes(uint64_t length, uint32_t seed = 1) {
  std::vector<unsigned char> bytes(length);
  uint32_t state = seed * 2654435761u + 12345u;
  for (auto& b : bytes) {
    state = state * 1103515245u + 12345u;
    b = static_cast<unsigned char>(state >> 16);
  }
  return bytes;
}

inline void write_file(const std::filesystem::path& path, const std::vector<unsigned char>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

}  // namespace parvelin::io::testing
