/*
 * Damages one field of an existing GGUF image in place on disk, for tests of malformed input.
 * Metadata keys, tensor names and strings are found by a byte search for their stored form (u64
 * length, then bytes), and the first match in the file is the one patched. The expert-store header
 * and rows are found by parsing the store, passed to the caller's edit function, re-encoded and
 * written back at their offsets. Each patch rereads or reopens the file and overwrites only that
 * field's bytes; only truncate_image changes the file's length.
 */
#include "support/image_patch.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <vector>

#include "storage/mapped_gguf.h"

namespace parvelin::testing {
namespace {

// Reads the whole file into memory; a file that cannot be opened yields no bytes, so a later
// search reports the pattern as absent.
std::vector<uint8_t> read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_at(const std::string& path, uint64_t offset, const uint8_t* bytes, size_t n) {
  // Opened for both input and output so the existing contents are kept; output mode alone would
  // truncate the file.
  std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
  out.seekp(static_cast<std::streamoff>(offset));
  out.write(reinterpret_cast<const char*>(bytes), static_cast<std::streamsize>(n));
  // A failed open, seek or write leaves the stream in a failed state, and this single check
  // reports any of them.
  if (!out) throw std::runtime_error("patching " + path + " failed");
}

// A string as GGUF stores it: its u64 length, then its bytes.
std::vector<uint8_t> stored_string(const std::string& text) {
  // For "ab" this gives 10 bytes: the length 2 in eight bytes, then 'a' and 'b'; the length is
  // copied in host byte order.
  std::vector<uint8_t> bytes(8 + text.size());
  const uint64_t length = text.size();
  std::memcpy(bytes.data(), &length, 8);
  std::memcpy(bytes.data() + 8, text.data(), text.size());
  return bytes;
}

// Offset of the first occurrence of `pattern` in the file; throws naming `what` when none.
uint64_t offset_of(const std::string& path, const std::vector<uint8_t>& pattern,
                   const std::string& what) {
  const std::vector<uint8_t> file = read_all(path);
  // Only the first match is used, so the caller relies on the pattern first appearing at the field
  // it means to patch.
  const auto at = std::search(file.begin(), file.end(), pattern.begin(), pattern.end());
  if (at == file.end()) throw std::runtime_error(path + " has no " + what);
  return static_cast<uint64_t>(at - file.begin());
}

}  // namespace

void patch_u32_key(const std::string& path, const std::string& key, uint32_t value) {
  // A metadata entry: the key, u32 value type (4 = U32), the value.
  std::vector<uint8_t> pattern = stored_string(key);
  // The type tag limits the match to a key stored with a U32 value, not the same text stored with
  // another type.
  pattern.insert(pattern.end(), {4, 0, 0, 0});
  // The value follows the key and its tag; for key "ab", the pattern is 8 + 2 + 4 = 14 bytes, so a
  // match at offset 100 writes the value at 114.
  const uint64_t offset = offset_of(path, pattern, "u32 key " + key) + pattern.size();
  write_at(path, offset, reinterpret_cast<const uint8_t*>(&value), 4);
}

void patch_store_row(const std::string& path, uint32_t row,
                     const std::function<void(SlabRow&)>& edit) {
  // The store is parsed again on each call, so an earlier patch that breaks the parse makes this
  // call throw.
  auto store = open_expert_store_mapped(path);
  if (!store) throw std::runtime_error(store.error().message());
  if (row >= store->rows.size())
    throw std::runtime_error("no expert-store row " + std::to_string(row));
  SlabRow r = store->rows[row];
  edit(r);
  uint8_t bytes[kSlabRowBytes];
  encode_slab_row(r, bytes);
  // Rows follow the header back to back, so row 2 starts at store_offset + kSlabHeaderBytes + 2 *
  // kSlabRowBytes.
  write_at(path, store->store_offset + kSlabHeaderBytes + kSlabRowBytes * row, bytes, sizeof bytes);
}

void patch_store_header(const std::string& path, const std::function<void(SlabHeader&)>& edit) {
  auto store = open_expert_store_mapped(path);
  if (!store) throw std::runtime_error(store.error().message());
  // Starting from the parsed header means that only the fields changed by edit differ from what
  // the file held.
  SlabHeader header = store->header;
  edit(header);
  uint8_t bytes[kSlabHeaderBytes];
  encode_slab_header(header, bytes);
  write_at(path, store->store_offset, bytes, sizeof bytes);
}

void patch_tensor_type(const std::string& path, const std::string& tensor, uint32_t type) {
  // A tensor entry: u64 name length, the name, u32 dimension count, u64 dims, u32 type.
  const std::vector<uint8_t> name = stored_string(tensor);
  const uint64_t at = offset_of(path, name, "tensor " + tensor) + name.size();
  uint32_t dims = 0;
  // The dimension count tells how many u64 dims to skip; with 2 dims the type sits 4 + 16 = 20
  // bytes past the name.
  std::memcpy(&dims, read_all(path).data() + at, 4);
  write_at(path, at + 4 + 8 * uint64_t{dims}, reinterpret_cast<const uint8_t*>(&type), 4);
}

void patch_tensor_i32(const std::string& path, const std::string& tensor, uint64_t index,
                      int32_t value) {
  uint64_t offset = 0;
  {
    // The mapping lives only inside this block, so it is released before the file is written.
    auto image = open_gguf_mapped(path);
    if (!image) throw std::runtime_error(image.error().message());
    auto bytes = image->tensor_bytes(tensor);
    // Each I32 value takes 4 bytes; a 12-byte tensor holds values 0..2, so index 3 throws, as does
    // a tensor that is absent.
    if (!bytes || bytes->size() / 4 <= index)
      throw std::runtime_error("no value " + std::to_string(index) + " in " + tensor);
    // The pointer difference inside the mapping gives the tensor data's file offset.
    offset = static_cast<uint64_t>(bytes->data() - image->bytes().data()) + 4 * index;
  }
  write_at(path, offset, reinterpret_cast<const uint8_t*>(&value), 4);
}

void truncate_image(const std::string& path, uint64_t bytes) {
  const uint64_t size = std::filesystem::file_size(path);
  // std::min keeps the new size at zero or more: cutting 100 bytes from a 60-byte file leaves it
  // empty instead of wrapping around.
  std::filesystem::resize_file(path, size - std::min(size, bytes));
}

void break_utf8_of(const std::string& path, const std::string& text) {
  // An empty string has no text byte after its length, so the write would land on whatever follows
  // it.
  if (text.empty()) throw std::invalid_argument("an empty string has no byte to break");
  // Skipping the 8 length bytes puts the write on the first text byte; the length stays as it was,
  // so the file still parses.
  const uint64_t offset = offset_of(path, stored_string(text), "string " + text) + 8;
  const uint8_t not_utf8 = 0xFF;
  write_at(path, offset, &not_utf8, 1);
}

}  // namespace parvelin::testing
