// Stacks of GPU-thread fibers, pooled per worker thread. Stacks are carved from large mappings
// (a process has a limited number of memory mappings, and many threads each running a block of
// 1024 waiting threads would exhaust one mapping per stack); the lowest bytes of each stack hold
// a canary that is checked whenever the stack comes back, so an overflowing kernel fails loudly.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace parvelin::emu::detail {

struct FiberStack {
  void* top = nullptr;  // fibers grow down from here
  size_t usable_bytes = 0;
  unsigned checker_id = 0;     // the stack's registration with a memory checker, if one runs
  void* race_fiber = nullptr;  // the thread sanitizer's fiber while handed out, if it runs
};

// Stacks handed out by every pool and not yet given back.
uint64_t fiber_stacks_in_use();

class FiberStackPool {
 public:
  FiberStackPool();
  ~FiberStackPool();
  FiberStackPool(const FiberStackPool&) = delete;
  FiberStackPool& operator=(const FiberStackPool&) = delete;

  // Only the owning thread calls these.
  FiberStack acquire();
  // Aborts the process when the stack's canary was overwritten.
  void release(const FiberStack& stack);

  // Stacks handed out and not given back; any thread may ask.
  uint64_t in_use() const { return in_use_.load(std::memory_order_relaxed); }

 private:
  struct Chunk {
    void* mapping;
    size_t bytes;
  };

  void add_chunk();

  size_t stack_bytes_;
  // Written by the owning thread only (a plain load and store, no locked add); atomic so a reader
  // on another thread sees a whole value. Aligned so no other pool's writes share its line.
  alignas(64) std::atomic<uint64_t> in_use_{0};
  std::vector<FiberStack> free_;
  std::vector<Chunk> chunks_;
};

}  // namespace parvelin::emu::detail
