// Heap memory aligned for direct I/O. The buffer only grows, so steady-state reads that fit
// reuse the same memory.
#pragma once

#include <cstdint>

#include "io/file_io_error.h"

namespace parvelin::io {

inline constexpr uint64_t kDirectIoAlignment = 4096;

class AlignedBuffer {
 public:
  AlignedBuffer() = default;
  ~AlignedBuffer();
  AlignedBuffer(const AlignedBuffer&) = delete;
  AlignedBuffer& operator=(const AlignedBuffer&) = delete;
  AlignedBuffer(AlignedBuffer&& other) noexcept;
  AlignedBuffer& operator=(AlignedBuffer&& other) noexcept;

  void* data() const { return ptr_; }
  uint64_t capacity() const { return capacity_; }

 private:
  friend IoResult<void*> staging_buffer_for(AlignedBuffer& buffer, uint64_t length);
  void release();

  void* ptr_ = nullptr;
  uint64_t capacity_ = 0;
};

// At least |length| bytes of 4096-aligned memory owned by |buffer|; contents are not initialised.
IoResult<void*> staging_buffer_for(AlignedBuffer& buffer, uint64_t length);

// Allocates |length| bytes aligned to 4096 (at least one byte so the pointer is unique), or null.
// Sizes that cannot be described with that alignment are refused by the caller first.
void* allocate_aligned(uint64_t length);
void free_aligned(void* ptr);
// The largest size an aligned allocation may describe.
inline constexpr uint64_t kMaxAlignedSize = (uint64_t{1} << 63) - kDirectIoAlignment;
// The allocator's account of a size that cannot be laid out with 4096-byte alignment.
std::string aligned_layout_error(uint64_t length);

}  // namespace parvelin::io
