/*
 * Owns one read-only shared mapping of a whole file and unmaps it when destroyed. Moves hand over
 * the pointer and size and leave the source empty, so exactly one object unmaps each mapping.
 * map_file_readonly opens the path, measures it with fstat and maps every byte. The UniqueFd
 * closes the descriptor on return, and the mapping stays valid after that.
 */
#include "storage/mapped_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "common/os_error.h"
#include "common/unique_fd.h"

namespace parvelin {

MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this != &other) {
    // The local takes over this object's old map before the new one is adopted, and it unmaps that
    // old map when it goes out of scope at the end of the block.
    MappedFile old(std::move(*this));
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

MappedFile::~MappedFile() {
  if (data_ != nullptr) ::munmap(const_cast<uint8_t*>(data_), size_);
}

Expected<MappedFile> map_file_readonly(const std::string& path, MapMessages messages) {
  const bool gguf = messages == MapMessages::Gguf;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail("opening " + path + ": " + os_error_text(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return fail((gguf ? "reading metadata for " : "mmapping ") + path + ": " +
                os_error_text(errno));
  }
  const auto size = static_cast<uint64_t>(st.st_size);
  if (gguf && size == 0) return fail("mapping " + path + ": file is empty");
  // A zero-length map is refused by the kernel (EINVAL), which the store reader reports as is.
  void* p = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd.get(), 0);
  if (p == MAP_FAILED) {
    return fail((gguf ? "mapping " : "mmapping ") + path + ": " + os_error_text(errno));
  }
  return MappedFile(static_cast<const uint8_t*>(p), size);
}

}  // namespace parvelin
