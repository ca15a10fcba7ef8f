// Several reads in flight on one reader's ring. A reader queues reads (each split into pieces of
// at least 256 KiB, at most eight per read) and collects them as they finish, in any order; the
// ring is refilled from the queued pieces of every read as earlier pieces complete, and each
// refill goes to the kernel in one submission. So the ring stays full across reads, not only
// within one, and a reader drives the device at the ring's depth.
//
// Every piece carries its own tag; a completion is only ever settled against the piece that
// carries its tag. A read is reported once none of its pieces can still write into its
// destination, and dropping the queue waits out every piece still in flight.
//
// The queue uses the context's ring exclusively for its life: no other read may use the context
// meanwhile. Reads of buffered files (and of contexts without a ring) are done with pread at
// submit and reported like the others.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "io/backing_file.h"
#include "io/file_io_error.h"
#include "io/read_context.h"

struct io_uring;
struct io_uring_sqe;

namespace parvelin::io {

class ReadQueue {
 public:
  explicit ReadQueue(ReadContext& context);
  ~ReadQueue();
  ReadQueue(const ReadQueue&) = delete;
  ReadQueue& operator=(const ReadQueue&) = delete;

  // Queues a read of |length| bytes at |offset| of |file| into |dst|; returns its id (never 0).
  // The file and the destination must stay valid until the read is reported.
  uint64_t submit(BackingFile& file, void* dst, uint64_t length, uint64_t offset);

  // Reads submitted and not yet reported.
  size_t pending() const { return pending_; }

  // Whether one more read would go out at once: every queued piece is in flight and the ring has
  // a free entry. A reader that tops up only then keeps its ring full without hoarding work.
  bool has_room() const;

  struct Finished {
    uint64_t id = 0;
    IoResult<void> result;
  };
  // Waits until one read has finished and reports it. Requires pending() > 0.
  Finished wait_next();

 private:
  struct Piece {
    uint64_t done = 0;  // bytes of the read before this piece
    uint64_t length = 0;
  };
  struct Read {
    uint64_t id = 0;
    BackingFile* file = nullptr;
    int fd = -1;
    unsigned char* out = nullptr;
    uint64_t offset = 0;
    uint64_t length = 0;
    std::vector<Piece> waiting;  // taken from the back
    unsigned flying = 0;
    bool refused = false;  // the kernel refused a direct piece: redo the read with pread
    std::optional<FileIoError> error;
    bool failed() const { return refused || error.has_value(); }
  };
  struct InFlight {
    uint64_t tag = 0;
    uint64_t read = 0;
    Piece piece;
  };

  Read* find(uint64_t id);
  void fill_ring(bool then_wait = false);
  void submit_batch(std::vector<io_uring_sqe*>& sqes, std::vector<InFlight>& batch, bool then_wait);
  void complete_one(bool wait);
  void settle(const InFlight& request, int result);
  void finish_ready_reads();
  void drain();

  ReadContext& context_;
  io_uring* ring_ = nullptr;
  uint64_t last_id_ = 0;
  size_t pending_ = 0;
  std::deque<Read> reads_;         // reads with pieces waiting or in flight, in submission order
  std::vector<InFlight> flying_;   // at most kRingEntries
  std::deque<Finished> finished_;  // reads ready to report
};

}  // namespace parvelin::io
