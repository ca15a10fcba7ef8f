// Per-reader state for direct reads: an io_uring ring created on the first direct read and kept
// for the reader's life. Used by one thread at a time, and by one ReadQueue at a time
// (io/read_queue.h, which read_exact_at also uses): it keeps up to kRingEntries requests in
// flight, each under a fresh tag, and waits out all of them before it is dropped, so the ring is
// empty between queues and a completion can never be taken for another request's.
#pragma once

#include <cstdint>
#include <memory>

struct io_uring;

namespace parvelin::io {

inline constexpr unsigned kRingEntries = 8;

class ReadContext {
 public:
  ReadContext();
  ~ReadContext();
  ReadContext(const ReadContext&) = delete;
  ReadContext& operator=(const ReadContext&) = delete;
  ReadContext(ReadContext&&) noexcept;
  ReadContext& operator=(ReadContext&&) noexcept;

  // A context whose ring creation already happened and failed: it always reads with pread.
  static ReadContext without_ring();

  bool initialized() const { return initialized_; }
  bool has_ring() const { return ring_ != nullptr; }

  // The ring, created on the first call; null when creation failed (never retried).
  io_uring* ring();

  // A tag no earlier request of this context carried (never 0).
  uint64_t next_tag() { return ++last_tag_; }

 private:
  struct RingDeleter {
    void operator()(io_uring* ring) const;
  };
  std::unique_ptr<io_uring, RingDeleter> ring_;
  bool initialized_ = false;
  uint64_t last_tag_ = 0;
};

}  // namespace parvelin::io
