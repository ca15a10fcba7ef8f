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

// Submits the one prepared request. A signal may interrupt the call; it is simply made again.
// When the kernel refuses the submission, the entry is still queued and the next submit would
// carry it out later, into memory the caller may have reused: it is turned into a no-op whose
// completion the tag check drops.
IoResult<void> submit_prepared(io_uring* ring, io_uring_sqe* sqe) {
  for (;;) {
    const int submitted = io_uring_submit(ring);
    if (submitted > 0) return {};
    if (submitted == -EINTR) continue;
    io_uring_prep_nop(sqe);
    io_uring_sqe_set_data64(sqe, 0);
    return unexpected(io_error_from_errno(submitted < 0 ? submitted : EAGAIN));
  }
}

// Waits until the completion tagged |tag| arrives and returns its result. The request writes into
// the caller's memory until then, so it is never abandoned: an interrupted wait is simply made
// again, completions of other requests are dropped, and should the wait itself keep failing the
// completion is polled for until it shows.
int await_completion(io_uring* ring, uint64_t tag) {
  for (;;) {
    io_uring_cqe* cqe = nullptr;
    const int waited = io_uring_wait_cqe(ring, &cqe);
    if (waited < 0) {
      if (waited != -EINTR) ::usleep(1000);
      continue;
    }
    const bool ours = io_uring_cqe_get_data64(cqe) == tag;
    const int result = cqe->res;
    io_uring_cqe_seen(ring, cqe);
    if (ours) return result;
  }
}

// Reads through the ring; Refused means the kernel rejected the direct read (EINVAL or EIO)
// and the caller must redo the whole range buffered. One request is in flight at a time and a
// read never returns while it is.
Result<RingOutcome, FileIoError> ring_loop(ReadContext& context, io_uring* ring, int fd, void* dst,
                                           uint64_t length, uint64_t offset) {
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
    const uint64_t tag = context.next_tag();
    io_uring_prep_read(sqe, fd, out + done, piece, offset + done);
    io_uring_sqe_set_data64(sqe, tag);
    if (auto submitted = submit_prepared(ring, sqe); !submitted) {
      return unexpected(std::move(submitted).error());
    }
    const int result = await_completion(ring, tag);
    if (result == -EINTR) continue;  // nothing was transferred; ask again, as pread does
    if (result == -EINVAL || result == -EIO) return RingOutcome::Refused;
    if (result < 0) return unexpected(io_error_from_errno(result));
    // A completion claiming more than was asked is not believed.
    if (result == 0 || static_cast<unsigned>(result) > piece) {
      return unexpected(io_error_from_errno(EIO));
    }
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
  auto outcome = ring_loop(context, ring, fd, dst, length, offset);
  if (!outcome) return unexpected(std::move(outcome).error());
  if (*outcome == RingOutcome::Done) return {};
  file.reopen_buffered();
  return pread_loop(file.fd(), dst, length, offset);
}

}  // namespace parvelin::io
