#include "gpu/emu/fiber_stack.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace parvelin::emu::detail {
namespace {

size_t configured_stack_bytes() {
  size_t kib = 128;
  if (const char* text = std::getenv("PARVELIN_EMU_STACK_KB"); text != nullptr && *text) {
    const unsigned long long value = std::strtoull(text, nullptr, 10);
    if (value >= 16) kib = static_cast<size_t>(value);
  }
  return kib * 1024;
}

std::atomic<uint64_t> stacks_in_use{0};

size_t page_bytes() {
  static const size_t bytes = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return bytes;
}

}  // namespace

FiberStackPool::FiberStackPool() : stack_bytes_(configured_stack_bytes()) {}

FiberStackPool::~FiberStackPool() {
  for (const FiberStack& stack : free_) munmap(stack.mapping, stack.mapping_bytes);
}

FiberStack FiberStackPool::acquire() {
  stacks_in_use.fetch_add(1, std::memory_order_relaxed);
  if (!free_.empty()) {
    FiberStack stack = free_.back();
    free_.pop_back();
    return stack;
  }
  const size_t guard = page_bytes();
  const size_t total = stack_bytes_ + guard;
  void* mapping = mmap(nullptr, total, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
  if (mapping == MAP_FAILED) {
    stacks_in_use.fetch_sub(1, std::memory_order_relaxed);
    throw std::bad_alloc();
  }
  mprotect(mapping, guard, PROT_NONE);
  return FiberStack{mapping, total, static_cast<char*>(mapping) + total, stack_bytes_};
}

void FiberStackPool::release(const FiberStack& stack) {
  free_.push_back(stack);
  stacks_in_use.fetch_sub(1, std::memory_order_relaxed);
}

uint64_t fiber_stacks_in_use() { return stacks_in_use.load(std::memory_order_relaxed); }

}  // namespace parvelin::emu::detail
