#include "gpu/emu/fiber_stack.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#else
#define VALGRIND_STACK_REGISTER(start, end) 0u
#define VALGRIND_STACK_DEREGISTER(id) static_cast<void>(id)
#endif

#include "gpu/emu/sanitizer_fibers.h"

namespace parvelin::emu::detail {
namespace {

constexpr size_t kStacksPerChunk = 32;
constexpr size_t kCanaryWords = 8;  // one cache line at the bottom of each stack
constexpr uint64_t kCanary = 0xc5c5c5c5c5c5c5c5ull;

// Every live pool, so the stacks handed out can be summed on request; the hot path touches only
// its own pool's counter, never a line shared between workers.
struct PoolRegistry {
  std::mutex mutex;
  std::vector<const FiberStackPool*> pools;
  uint64_t retired_in_use = 0;  // stacks still out when their pool was destroyed
};

PoolRegistry& registry() {
  static PoolRegistry* instance = new PoolRegistry();  // outlives thread-local pools at exit
  return *instance;
}

// The device compiler allows up to 256 KiB of stack per GPU thread; the rest is for the
// scheduler's frames and library calls.
size_t configured_stack_bytes() {
  size_t kib = 320;
  if (const char* text = std::getenv("PARVELIN_EMU_STACK_KB"); text != nullptr && *text) {
    const unsigned long long value = std::strtoull(text, nullptr, 10);
    if (value >= 16) kib = static_cast<size_t>(value);
  }
  return kib * 1024;
}

size_t page_bytes() {
  static const size_t bytes = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return bytes;
}

uint64_t* stack_bottom(const FiberStack& stack) {
  return reinterpret_cast<uint64_t*>(static_cast<unsigned char*>(stack.top) - stack.usable_bytes);
}

}  // namespace

FiberStackPool::FiberStackPool() : stack_bytes_(configured_stack_bytes()) {
  PoolRegistry& pools = registry();
  const std::lock_guard lock(pools.mutex);
  pools.pools.push_back(this);
}

FiberStackPool::~FiberStackPool() {
  {
    PoolRegistry& pools = registry();
    const std::lock_guard lock(pools.mutex);
    std::erase(pools.pools, this);
    pools.retired_in_use += in_use_.load(std::memory_order_relaxed);
  }
  for (const FiberStack& stack : free_) VALGRIND_STACK_DEREGISTER(stack.checker_id);
  for (const Chunk& chunk : chunks_) {
    // A later mapping at these addresses must not inherit the poison of abandoned frames.
    unpoison_stack(chunk.mapping, chunk.bytes);
    munmap(chunk.mapping, chunk.bytes);
  }
}

// One mapping for kStacksPerChunk stacks, with a guard page below the lowest one.
void FiberStackPool::add_chunk() {
  const size_t guard = page_bytes();
  const size_t bytes = guard + kStacksPerChunk * stack_bytes_;
  void* mapping = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
  if (mapping == MAP_FAILED) throw std::bad_alloc();
  mprotect(mapping, guard, PROT_NONE);
  chunks_.push_back(Chunk{mapping, bytes});
  auto* base = static_cast<unsigned char*>(mapping) + guard;
  for (size_t i = kStacksPerChunk; i > 0; --i) {
    unsigned char* bottom = base + (i - 1) * stack_bytes_;
    std::fill_n(reinterpret_cast<uint64_t*>(bottom), kCanaryWords, kCanary);
    // Lets a memory checker tell a switch between stacks from a wild stack pointer.
    const unsigned checker_id = VALGRIND_STACK_REGISTER(bottom, bottom + stack_bytes_);
    free_.push_back(FiberStack{bottom + stack_bytes_, stack_bytes_, checker_id});
  }
}

FiberStack FiberStackPool::acquire() {
  if (free_.empty()) add_chunk();
  in_use_.store(in_use_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  FiberStack stack = free_.back();
  free_.pop_back();
  // The frames last run here were abandoned, not returned from.
  unpoison_stack(stack_bottom(stack), stack.usable_bytes);
  stack.race_fiber = create_race_fiber();
  return stack;
}

void FiberStackPool::release(const FiberStack& stack) {
  const uint64_t* bottom = stack_bottom(stack);
  for (size_t i = 0; i < kCanaryWords; ++i) {
    if (bottom[i] != kCanary) {
      std::fprintf(stderr,
                   "emu: a GPU thread overflowed its %zu KiB stack; set PARVELIN_EMU_STACK_KB "
                   "higher or give the kernel smaller local arrays\n",
                   stack_bytes_ / 1024);
      std::abort();
    }
  }
  destroy_race_fiber(stack.race_fiber);
  FiberStack idle = stack;
  idle.race_fiber = nullptr;
  free_.push_back(idle);
  in_use_.store(in_use_.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
}

uint64_t fiber_stacks_in_use() {
  PoolRegistry& pools = registry();
  const std::lock_guard lock(pools.mutex);
  uint64_t total = pools.retired_in_use;
  for (const FiberStackPool* pool : pools.pools) total += pool->in_use();
  return total;
}

}  // namespace parvelin::emu::detail
