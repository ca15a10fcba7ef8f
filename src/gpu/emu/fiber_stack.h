// Stacks of GPU-thread fibers: mapped with a guard page below, so an overflowing kernel faults
// at once instead of corrupting a neighbour, and pooled per worker thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace parvelin::emu::detail {

struct FiberStack {
  void* mapping = nullptr;  // guard page included
  size_t mapping_bytes = 0;
  void* top = nullptr;  // fibers grow down from here
  size_t usable_bytes = 0;
};

// Stacks handed out by every pool and not yet given back.
uint64_t fiber_stacks_in_use();

class FiberStackPool {
 public:
  FiberStackPool();
  ~FiberStackPool();
  FiberStackPool(const FiberStackPool&) = delete;
  FiberStackPool& operator=(const FiberStackPool&) = delete;

  FiberStack acquire();
  void release(const FiberStack& stack);

 private:
  size_t stack_bytes_;
  std::vector<FiberStack> free_;
};

}  // namespace parvelin::emu::detail
