/*
 * Owns 4096-aligned heap memory for direct reads. staging_buffer_for reuses the buffer's memory
 * when it is large enough; otherwise it allocates a larger block and only then frees the old one,
 * so the buffer only grows. A move hands the memory to the target and leaves the source empty, and
 * destruction frees it through release.
 */
#include "io/aligned_buffer.h"

#include <new>
#include <string>
#include <utility>

namespace parvelin::io {

void* allocate_aligned(uint64_t length) {
  const size_t bytes = length == 0 ? 1 : static_cast<size_t>(length);
  return ::operator new (bytes, std::align_val_t{kDirectIoAlignment}, std::nothrow);
}

void free_aligned(void* ptr) {
  // Aligned operator delete must get the same alignment the block was allocated with.
  if (ptr != nullptr) ::operator delete (ptr, std::align_val_t{kDirectIoAlignment});
}

std::string aligned_layout_error(uint64_t length) {
  return "size " + std::to_string(length) + " with alignment " +
         std::to_string(kDirectIoAlignment) + " exceeds the largest describable allocation";
}

AlignedBuffer::~AlignedBuffer() { release(); }

AlignedBuffer::AlignedBuffer(AlignedBuffer&& other) noexcept
    : ptr_(std::exchange(other.ptr_, nullptr)), capacity_(std::exchange(other.capacity_, 0)) {}

AlignedBuffer& AlignedBuffer::operator=(AlignedBuffer&& other) noexcept {
  // Without this check, a self-move would free the memory it is about to keep.
  if (this != &other) {
    release();
    ptr_ = std::exchange(other.ptr_, nullptr);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

void AlignedBuffer::release() {
  free_aligned(ptr_);
  ptr_ = nullptr;
  capacity_ = 0;
}

IoResult<void*> staging_buffer_for(AlignedBuffer& buffer, uint64_t length) {
  // Memory that is already large enough is reused as is: with capacity 8192, a request for 4096
  // bytes returns the same pointer and keeps the old contents.
  if (buffer.ptr_ != nullptr && buffer.capacity_ >= length) return buffer.ptr_;
  if (length > kMaxAlignedSize) {
    return unexpected(FileIoError{"", "invalid aligned layout: " + aligned_layout_error(length)});
  }
  void* fresh = allocate_aligned(length);
  if (fresh == nullptr) {
    return unexpected(
        FileIoError{"", "aligned allocation of " + std::to_string(length) + " bytes failed"});
  }
  // The old block is freed only after the new one exists, so a failed allocation leaves the
  // buffer's earlier memory and capacity intact.
  buffer.release();
  buffer.ptr_ = fresh;
  buffer.capacity_ = length;
  return fresh;
}

}  // namespace parvelin::io
