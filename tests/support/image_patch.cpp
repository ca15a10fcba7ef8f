#include "support/image_patch.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <vector>

namespace parvelin::testing {
namespace {

std::vector<uint8_t> read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_at(const std::string& path, uint64_t offset, const uint8_t* bytes, size_t n) {
  std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
  out.seekp(static_cast<std::streamoff>(offset));
  out.write(reinterpret_cast<const char*>(bytes), static_cast<std::streamsize>(n));
  if (!out) throw std::runtime_error("patching " + path + " failed");
}

}  // namespace

void patch_u32_key(const std::string& path, const std::string& key, uint32_t value) {
  // A metadata entry: u64 key length, the key, u32 value type (4 = U32), the value.
  std::vector<uint8_t> pattern(8 + key.size() + 4, 0);
  const uint64_t length = key.size();
  std::memcpy(pattern.data(), &length, 8);
  std::memcpy(pattern.data() + 8, key.data(), key.size());
  const uint32_t u32_type = 4;
  std::memcpy(pattern.data() + 8 + key.size(), &u32_type, 4);
  const std::vector<uint8_t> file = read_all(path);
  const auto at = std::search(file.begin(), file.end(), pattern.begin(), pattern.end());
  if (at == file.end()) throw std::runtime_error(path + " has no u32 key " + key);
  const auto offset = static_cast<uint64_t>(at - file.begin()) + pattern.size();
  write_at(path, offset, reinterpret_cast<const uint8_t*>(&value), 4);
}

void patch_store_row(const std::string& path, uint32_t row,
                     const std::function<void(SlabRow&)>& edit) {
  auto store = open_expert_store_mapped(path);
  if (!store) throw std::runtime_error(store.error().message());
  if (row >= store->rows.size())
    throw std::runtime_error("no expert-store row " + std::to_string(row));
  SlabRow r = store->rows[row];
  edit(r);
  uint8_t bytes[kSlabRowBytes];
  encode_slab_row(r, bytes);
  write_at(path, store->store_offset + kSlabHeaderBytes + kSlabRowBytes * row, bytes, sizeof bytes);
}

void truncate_image(const std::string& path, uint64_t bytes) {
  const uint64_t size = std::filesystem::file_size(path);
  std::filesystem::resize_file(path, size - std::min(size, bytes));
}

}  // namespace parvelin::testing
