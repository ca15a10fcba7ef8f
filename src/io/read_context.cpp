/*
 * Creates a reader's io_uring lazily: the first ring() call makes the only attempt, so a failed
 * setup leaves the ring null for good.
 */
#include "io/read_context.h"

#include <liburing.h>

namespace parvelin::io {

void ReadContext::RingDeleter::operator()(io_uring* ring) const {
  io_uring_queue_exit(ring);
  delete ring;
}

ReadContext::ReadContext() = default;
ReadContext::~ReadContext() = default;
ReadContext::ReadContext(ReadContext&&) noexcept = default;
ReadContext& ReadContext::operator=(ReadContext&&) noexcept = default;

ReadContext ReadContext::without_ring() {
  ReadContext context;
  context.initialized_ = true;
  return context;
}

io_uring* ReadContext::ring() {
  if (!initialized_) {
    initialized_ = true;
    auto ring = std::make_unique<io_uring>();
    if (io_uring_queue_init(kRingEntries, ring.get(), 0) == 0) {
      // Only a ring that was set up goes to ring_, whose deleter calls io_uring_queue_exit; a
      // failed one is just freed.
      ring_.reset(ring.release());
    }
  }
  return ring_.get();
}

}  // namespace parvelin::io
