#include "io/read_queue.h"

#include <errno.h>
#include <liburing.h>
#include <unistd.h>

#include <algorithm>

namespace parvelin::io {
namespace {

// A single ring read carries a 32-bit length; larger ranges go in pieces so none truncates.
constexpr uint64_t kMaxRingRead = uint64_t{1} << 30;

// A range of at least this size is split into several requests so one read alone already keeps
// more than one in flight.
constexpr uint64_t kSplitPiece = uint64_t{256} << 10;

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

}  // namespace

ReadQueue::ReadQueue(ReadContext& context) : context_(context) {}

ReadQueue::~ReadQueue() { drain(); }

uint64_t ReadQueue::submit(BackingFile& file, void* dst, uint64_t length, uint64_t offset) {
  const uint64_t id = ++last_id_;
  ++pending_;
  const bool direct = file.direct();
  const int fd = file.fd();
  io_uring* ring = direct ? context_.ring() : nullptr;
  if (ring == nullptr) {
    finished_.push_back(Finished{id, pread_loop(fd, dst, length, offset)});
    return id;
  }
  ring_ = ring;
  if (length == 0) {
    finished_.push_back(Finished{id, {}});
    return id;
  }
  Read read;
  read.id = id;
  read.file = &file;
  read.fd = fd;
  read.out = static_cast<unsigned char*>(dst);
  read.offset = offset;
  read.length = length;
  // Pieces keep the range's alignment (a multiple of 4 KiB), as direct reads require.
  uint64_t size = std::max(kSplitPiece, (length / kRingEntries + 4095) & ~uint64_t{4095});
  size = std::min(size, kMaxRingRead);
  for (uint64_t at = 0; at < length; at += size) {
    read.waiting.push_back(Piece{at, std::min(size, length - at)});
  }
  std::reverse(read.waiting.begin(), read.waiting.end());  // the first piece goes out first
  reads_.push_back(std::move(read));
  fill_ring();
  return id;
}

bool ReadQueue::has_room() const {
  return std::all_of(reads_.begin(), reads_.end(),
                     [](const Read& read) { return read.failed() || read.waiting.empty(); });
}

ReadQueue::Finished ReadQueue::wait_next() {
  for (;;) {
    finish_ready_reads();
    if (!finished_.empty()) {
      Finished next = std::move(finished_.front());
      finished_.pop_front();
      --pending_;
      return next;
    }
    if (flying_.empty()) {
      // Pieces wait but none is in flight: the ring's queue is still full of entries an earlier
      // refused submission left there. Flush them once; if that frees nothing, give up.
      if (ring_ != nullptr) (void)io_uring_submit(ring_);
      fill_ring();
      if (flying_.empty()) {
        for (Read& read : reads_) {
          if (!read.error) read.error = io_error_from_errno(EAGAIN);
        }
        continue;
      }
    }
    complete_one(true);
    while (!flying_.empty()) {
      const size_t before = flying_.size();
      complete_one(false);
      if (flying_.size() == before) break;
    }
    // One submission for every piece the completions made room for; when no read is ready to
    // report yet, the same system call also waits for the next completion.
    finish_ready_reads();
    fill_ring(finished_.empty());
  }
}

ReadQueue::Read* ReadQueue::find(uint64_t id) {
  for (Read& read : reads_) {
    if (read.id == id) return &read;
  }
  return nullptr;
}

void ReadQueue::fill_ring(bool then_wait) {
  if (ring_ == nullptr) return;
  std::vector<io_uring_sqe*> sqes;
  std::vector<InFlight> batch;
  for (Read& read : reads_) {
    while (!read.failed() && !read.waiting.empty() &&
           flying_.size() + batch.size() < kRingEntries) {
      io_uring_sqe* sqe = io_uring_get_sqe(ring_);
      if (sqe == nullptr) break;
      const Piece piece = read.waiting.back();
      read.waiting.pop_back();
      const uint64_t tag = context_.next_tag();
      io_uring_prep_read(sqe, read.fd, read.out + piece.done, static_cast<unsigned>(piece.length),
                         read.offset + piece.done);
      io_uring_sqe_set_data64(sqe, tag);
      sqes.push_back(sqe);
      batch.push_back(InFlight{tag, read.id, piece});
    }
  }
  if (!batch.empty()) submit_batch(sqes, batch, then_wait);
}

// Hands the prepared entries to the kernel, in as few calls as it takes them in (with |then_wait|,
// the call also waits until some completion is ready). A signal may interrupt a call; it is
// simply made again. When the kernel refuses, the entries it did not take stay queued in the ring
// and the next submission would carry them out later, into memory their readers may have reused:
// each is turned into a no-op whose completion no tag matches, and its read fails.
void ReadQueue::submit_batch(std::vector<io_uring_sqe*>& sqes, std::vector<InFlight>& batch,
                             bool then_wait) {
  int refused = 0;
  while (io_uring_sq_ready(ring_) > 0) {
    // A wait cut short by a signal still reports the entries taken; the caller's wait for a
    // completion is made again anyway.
    const int submitted = then_wait ? io_uring_submit_and_wait(ring_, 1) : io_uring_submit(ring_);
    if (submitted == -EINTR || submitted > 0) continue;
    refused = submitted < 0 ? -submitted : EAGAIN;
    break;
  }
  // The kernel takes entries in order, so those still queued are the batch's last ones.
  const size_t unsent = std::min<size_t>(io_uring_sq_ready(ring_), batch.size());
  const size_t sent = batch.size() - unsent;
  for (size_t i = 0; i < batch.size(); ++i) {
    Read* read = find(batch[i].read);
    if (i < sent) {
      flying_.push_back(batch[i]);
      ++read->flying;
      continue;
    }
    io_uring_prep_nop(sqes[i]);
    io_uring_sqe_set_data64(sqes[i], 0);
    if (!read->error) read->error = io_error_from_errno(refused);
  }
}

// Settles one completion of this queue's requests; completions no request of ours carries (the
// no-ops of refused submissions) are dropped. With |wait| false, returns when none is ready.
void ReadQueue::complete_one(bool wait) {
  for (;;) {
    io_uring_cqe* cqe = nullptr;
    const int got = wait ? io_uring_wait_cqe(ring_, &cqe) : io_uring_peek_cqe(ring_, &cqe);
    if (got < 0) {
      if (!wait) return;
      // The requests write into their readers' memory until they complete: never give up.
      if (got != -EINTR) ::usleep(1000);
      continue;
    }
    const uint64_t tag = io_uring_cqe_get_data64(cqe);
    const int result = cqe->res;
    io_uring_cqe_seen(ring_, cqe);
    const auto it = std::find_if(flying_.begin(), flying_.end(),
                                 [&](const InFlight& request) { return request.tag == tag; });
    if (it == flying_.end()) continue;
    const InFlight request = *it;
    flying_.erase(it);
    settle(request, result);
    return;
  }
}

void ReadQueue::settle(const InFlight& request, int result) {
  Read& read = *find(request.read);
  --read.flying;
  const Piece piece = request.piece;
  if (result == -EINTR) {  // nothing was transferred; ask again, as pread does
    read.waiting.push_back(piece);
    return;
  }
  if (result == -EINVAL || result == -EIO) {
    read.refused = true;
    return;
  }
  if (result < 0) {
    if (!read.error) read.error = io_error_from_errno(-result);
    return;
  }
  // A completion claiming more than was asked is not believed.
  if (result == 0 || static_cast<uint64_t>(result) > piece.length) {
    if (!read.error) read.error = io_error_from_errno(EIO);
    return;
  }
  if (static_cast<uint64_t>(result) < piece.length) {
    read.waiting.push_back(Piece{piece.done + static_cast<uint64_t>(result),
                                 piece.length - static_cast<uint64_t>(result)});
  }
}

// Moves every read none of whose pieces is in flight any more, and which either failed or has
// nothing left to ask for, to the finished list. A read the kernel refused as direct I/O is
// redone whole with pread on the file's buffered descriptor (bytes the ring already moved are
// read again).
void ReadQueue::finish_ready_reads() {
  for (auto it = reads_.begin(); it != reads_.end();) {
    Read& read = *it;
    if (read.flying > 0 || (!read.failed() && !read.waiting.empty())) {
      ++it;
      continue;
    }
    IoResult<void> result;
    if (read.error) {
      result = unexpected(std::move(*read.error));
    } else if (read.refused) {
      read.file->reopen_buffered();
      result = pread_loop(read.file->fd(), read.out, read.length, read.offset);
    }
    finished_.push_back(Finished{read.id, std::move(result)});
    it = reads_.erase(it);
  }
}

// Nothing may still write into a reader's memory once the queue is gone.
void ReadQueue::drain() {
  while (!flying_.empty()) complete_one(true);
}

}  // namespace parvelin::io
