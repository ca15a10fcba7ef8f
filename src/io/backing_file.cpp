#include "io/backing_file.h"

#include <errno.h>
#include <fcntl.h>
#include <liburing.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "common/os_error.h"

namespace parvelin::io {
namespace {

// A single ring read carries a 32-bit length; larger ranges go in pieces so none truncates.
constexpr uint64_t kMaxRingRead = uint64_t{1} << 30;

IoResult<void> pread_loop(int fd, void* dst, uint64_t length, uint64_t offset) {
  auto* out = static_cast<unsigned char*>(dst);
  uint64_t done = 0;
  while (done < length) {
    const ssize_t n = ::pread(fd, out + done, static_cast<size_t>(length - done),
                              static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(io_error_from_errno(errno));
    }
    if (n == 0) return unexpected(io_error_from_errno(EIO));
    done += static_cast<uint64_t>(n);
  }
  return {};
}

enum class RingOutcome { Done, Refused };

// Reads through the ring; Refused means the kernel rejected the direct read (EINVAL or EIO)
// and the caller must redo the whole range buffered.
Result<RingOutcome, FileIoError> ring_loop(io_uring* ring, int fd, void* dst, uint64_t length,
                                           uint64_t offset) {
  auto* out = static_cast<unsigned char*>(dst);
  uint64_t done = 0;
  while (done < length) {
    io_uring_sqe* sqe = io_uring_get_sqe(ring);
    if (sqe == nullptr) {
      io_uring_submit(ring);
      sqe = io_uring_get_sqe(ring);
      if (sqe == nullptr) return unexpected(io_error_from_errno(EAGAIN));
    }
    const auto piece = static_cast<unsigned>(std::min(length - done, kMaxRingRead));
    io_uring_prep_read(sqe, fd, out + done, piece, offset + done);
    const int submitted = io_uring_submit(ring);
    if (submitted < 0) return unexpected(io_error_from_errno(submitted));
    io_uring_cqe* cqe = nullptr;
    const int waited = io_uring_wait_cqe(ring, &cqe);
    if (waited < 0) return unexpected(io_error_from_errno(waited));
    const int result = cqe->res;
    io_uring_cqe_seen(ring, cqe);
    if (result == -EINVAL || result == -EIO) return RingOutcome::Refused;
    if (result < 0) return unexpected(io_error_from_errno(result));
    if (result == 0) return unexpected(io_error_from_errno(EIO));
    done += static_cast<uint64_t>(result);
  }
  return RingOutcome::Done;
}

}  // namespace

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
  if (!direct_.load(std::memory_order_acquire)) return;
  // Reopen through the descriptor rather than the path: a model replaced on disk since the first
  // open must never feed other bytes into the cache.
  const std::string self_link = "/proc/self/fd/" + std::to_string(fd_.load());
  const int fresh = ::open(self_link.c_str(), O_RDONLY);
  if (fresh < 0) return;
  const int old = fd_.exchange(fresh, std::memory_order_acq_rel);
  direct_.store(false, std::memory_order_release);
  std::lock_guard retired(retired_lock_);
  retired_fds_.push_back(old);
}

IoResult<BackingFilePtr> open_backing_file(const std::string& path, uint64_t size, bool direct) {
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
  const bool direct = file.direct();
  const int fd = file.fd();
  if (!direct) return pread_loop(fd, dst, length, offset);
  io_uring* ring = context.ring();
  if (ring == nullptr) return pread_loop(fd, dst, length, offset);
  auto outcome = ring_loop(ring, fd, dst, length, offset);
  if (!outcome) return unexpected(std::move(outcome).error());
  if (*outcome == RingOutcome::Done) return {};
  file.reopen_buffered();
  return pread_loop(file.fd(), dst, length, offset);
}

}  // namespace parvelin::io
