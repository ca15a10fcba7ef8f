#include "io/backing_file.h"

#include <errno.h>
#include <fcntl.h>
#include <liburing.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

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

// A range of at least this size is split into several requests so the ring keeps more than one
// in flight: one reader then drives the device at the depth fio would.
constexpr uint64_t kSplitPiece = uint64_t{256} << 10;

struct Piece {
  uint64_t done = 0;  // bytes of the whole range before this piece
  uint64_t length = 0;
  uint64_t tag = 0;  // 0 while not in flight
};

// The requests of one read: pieces not yet asked for, and those in flight, each under its own
// tag. A read never returns while one of its requests may still write into the caller's memory.
class RingRead {
 public:
  RingRead(ReadContext& context, io_uring* ring, int fd, void* dst, uint64_t length,
           uint64_t offset)
      : context_(context), ring_(ring), fd_(fd), out_(static_cast<unsigned char*>(dst)),
        offset_(offset) {
    // Pieces keep the range's alignment (a multiple of 4 KiB), as direct reads require.
    uint64_t size = std::max(kSplitPiece, (length / kRingEntries + 4095) & ~uint64_t{4095});
    size = std::min(size, kMaxRingRead);
    for (uint64_t at = 0; at < length; at += size) {
      waiting_.push_back(Piece{at, std::min(size, length - at), 0});
    }
    std::reverse(waiting_.begin(), waiting_.end());  // the first piece goes out first
  }

  Result<RingOutcome, FileIoError> run() {
    while (!failed() && (!waiting_.empty() || !flying_.empty())) {
      while (!failed() && !waiting_.empty() && flying_.size() < kRingEntries) submit_next();
      if (!flying_.empty()) complete_one();
    }
    while (!flying_.empty()) complete_one();  // drain: nothing may still write after we return
    if (error_) return unexpected(std::move(*error_));
    return refused_ ? RingOutcome::Refused : RingOutcome::Done;
  }

 private:
  bool failed() const { return refused_ || error_.has_value(); }

  void submit_next() {
    io_uring_sqe* sqe = io_uring_get_sqe(ring_);
    if (sqe == nullptr) {
      error_ = io_error_from_errno(EAGAIN);
      return;
    }
    Piece piece = waiting_.back();
    waiting_.pop_back();
    piece.tag = context_.next_tag();
    io_uring_prep_read(sqe, fd_, out_ + piece.done, static_cast<unsigned>(piece.length),
                       offset_ + piece.done);
    io_uring_sqe_set_data64(sqe, piece.tag);
    if (auto submitted = submit_prepared(ring_, sqe); !submitted) {
      error_ = std::move(submitted).error();
      return;
    }
    flying_.push_back(piece);
  }

  // Waits for one completion of this read's requests (others are dropped) and settles its piece.
  void complete_one() {
    for (;;) {
      io_uring_cqe* cqe = nullptr;
      const int waited = io_uring_wait_cqe(ring_, &cqe);
      if (waited < 0) {
        // The requests write into the caller's memory until they complete: never give up.
        if (waited != -EINTR) ::usleep(1000);
        continue;
      }
      const uint64_t tag = io_uring_cqe_get_data64(cqe);
      const int result = cqe->res;
      io_uring_cqe_seen(ring_, cqe);
      const auto it = std::find_if(flying_.begin(), flying_.end(),
                                   [&](const Piece& p) { return p.tag == tag; });
      if (it == flying_.end()) continue;
      Piece piece = *it;
      flying_.erase(it);
      settle(piece, result);
      return;
    }
  }

  void settle(Piece piece, int result) {
    if (result == -EINTR) {  // nothing was transferred; ask again, as pread does
      waiting_.push_back(piece);
      return;
    }
    if (result == -EINVAL || result == -EIO) {
      refused_ = true;
      return;
    }
    if (result < 0) {
      if (!error_) error_ = io_error_from_errno(-result);
      return;
    }
    // A completion claiming more than was asked is not believed.
    if (result == 0 || static_cast<uint64_t>(result) > piece.length) {
      if (!error_) error_ = io_error_from_errno(EIO);
      return;
    }
    if (static_cast<uint64_t>(result) < piece.length) {
      waiting_.push_back(Piece{piece.done + static_cast<uint64_t>(result),
                               piece.length - static_cast<uint64_t>(result), 0});
    }
  }

  ReadContext& context_;
  io_uring* ring_;
  int fd_;
  unsigned char* out_;
  uint64_t offset_;
  std::vector<Piece> waiting_;  // taken from the back
  std::vector<Piece> flying_;   // at most kRingEntries
  bool refused_ = false;
  std::optional<FileIoError> error_;
};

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
  auto outcome = RingRead(context, ring, fd, dst, length, offset).run();
  if (!outcome) return unexpected(std::move(outcome).error());
  if (*outcome == RingOutcome::Done) return {};
  file.reopen_buffered();
  return pread_loop(file.fd(), dst, length, offset);
}

}  // namespace parvelin::io
