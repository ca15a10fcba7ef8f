/*
 * Opens a model file, trying O_DIRECT first and falling back to a buffered descriptor. The
 * descriptor and direct flag are atomics, so readers on other threads see a switch.
 * reopen_buffered replaces a direct descriptor once and parks the old one in a retired list that
 * is closed only in the destructor. read_exact_at sends a single read through a one-use ReadQueue.
 */
#include "io/backing_file.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "common/os_error.h"
#include "io/read_queue.h"

namespace parvelin::io {

BackingFile::BackingFile(std::string path, int fd, bool direct, uint64_t size)
    : path_(std::move(path)), size_(size), fd_(fd), direct_(direct) {}

BackingFile::~BackingFile() {
  const int current = fd_.load();
  if (current >= 0) ::close(current);
  std::lock_guard lock(retired_lock_);
  for (int fd : retired_fds_) {
    if (fd >= 0) ::close(fd);
  }
}

size_t BackingFile::retired_count() const {
  std::lock_guard lock(retired_lock_);
  return retired_fds_.size();
}

void BackingFile::reopen_buffered() {
  std::lock_guard reopen(reopen_lock_);
  // Checked under reopen_lock_, so concurrent callers switch the file only once and later callers
  // return at once.
  if (!direct_.load(std::memory_order_acquire)) return;
  // Reopen through the descriptor rather than the path: a model replaced on disk since the first
  // open must never feed other bytes into the cache.
  const std::string self_link = "/proc/self/fd/" + std::to_string(fd_.load());
  const int fresh = ::open(self_link.c_str(), O_RDONLY);
  if (fresh < 0) return;
  const int old = fd_.exchange(fresh, std::memory_order_acq_rel);
  // The new descriptor is published before direct_ is cleared, so a reader that sees direct()
  // false also loads the buffered fd.
  direct_.store(false, std::memory_order_release);
  std::lock_guard retired(retired_lock_);
  retired_fds_.push_back(old);
}

IoResult<BackingFilePtr> open_backing_file(const std::string& path, uint64_t size, bool direct) {
  // A NUL byte would silently cut the path that open receives.
  if (path.find('\0') != std::string::npos) {
    return unexpected(FileIoError{path, "path contains a NUL byte"});
  }
  int fd = -1;
  bool is_direct = false;
  if (direct) {
    fd = ::open(path.c_str(), O_RDONLY | O_DIRECT);
    is_direct = fd >= 0;
  }
  if (fd < 0) {
    fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return unexpected(FileIoError{path, os_error_text(errno)});
  }
  return std::make_shared<BackingFile>(path, fd, is_direct, size);
}

IoResult<void> read_exact_at(ReadContext& context, BackingFile& file, void* dst, uint64_t length,
                             uint64_t offset) {
  ReadQueue queue(context);
  queue.submit(file, dst, length, offset);
  return queue.wait_next().result;
}

}  // namespace parvelin::io
