// Device, pinned and registered memory of the emulated device: all plain host memory, tracked
// so that frees, registrations and the free-memory query behave as on the device.
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <mutex>
#include <unordered_map>

#include "gpu/emu/internal.h"
#include "gpu/emu/runtime_api.h"

namespace parvelin::emu::detail {
namespace {

// Separates hipMalloc blocks from hipHostMalloc blocks, so hipFree and hipHostFree each refuse the
// other's pointers.
enum class Kind { Device, Host };

struct Allocation {
  size_t bytes;
  Kind kind;
};

// allocations is keyed by the exact pointer handed out and keeps the requested size; registered is
// ordered by start so range lookups can use bounds; device_bytes sums the sizes of live Device
// allocations.
struct MemoryState {
  std::mutex mutex;
  std::unordered_map<void*, Allocation> allocations;
  std::map<uintptr_t, size_t> registered;  // start address -> length
  uint64_t device_bytes = 0;
};

MemoryState& memory() {
  static MemoryState state;
  return state;
}

// Large blocks are page-aligned so that direct I/O can read straight into them.
size_t alignment_for(size_t bytes) { return bytes >= 4096 ? 4096 : 256; }

// aligned_alloc needs a size that is a multiple of the alignment, so the request is rounded up:
// 5000 bytes becomes 8192 at 4096 alignment, and 100 bytes becomes 256.
void* aligned_block(size_t bytes) {
  const size_t alignment = alignment_for(bytes);
  const size_t rounded = (bytes + alignment - 1) / alignment * alignment;
  return std::aligned_alloc(alignment, rounded);
}

// Whether [address, address + bytes) lies inside one hipHostMalloc block or registered range.
bool host_visible(const MemoryState& state, const void* address) {
  // upper_bound finds the first range starting after target; the one before it is the only
  // registered range that can contain target, since hipHostRegister refuses overlaps. Host
  // allocations are then scanned one by one.
  const auto target = reinterpret_cast<uintptr_t>(address);
  auto it = state.registered.upper_bound(target);
  if (it != state.registered.begin()) {
    --it;
    if (target < it->first + it->second) return true;
  }
  for (const auto& [base, allocation] : state.allocations) {
    const auto start = reinterpret_cast<uintptr_t>(base);
    if (allocation.kind == Kind::Host && target >= start && target < start + allocation.bytes) {
      return true;
    }
  }
  return false;
}

// The range [start, start+bytes) overlaps if the next range at or after start begins before its
// end, or the previous range reaches past start: with [100,150) registered, start 140 and length
// 20 hit the previous one.
bool overlaps_registered(const MemoryState& state, uintptr_t start, size_t bytes) {
  auto it = state.registered.lower_bound(start);
  if (it != state.registered.end() && it->first < start + bytes) return true;
  if (it != state.registered.begin()) {
    --it;
    if (it->first + it->second > start) return true;
  }
  return false;
}

}  // namespace
}  // namespace parvelin::emu::detail

namespace parvelin::emu {

uint64_t device_bytes_in_use() {
  detail::MemoryState& state = detail::memory();
  std::lock_guard lock(state.mutex);
  return state.device_bytes;
}

}  // namespace parvelin::emu

using parvelin::emu::detail::record_error;

// The size is reserved in device_bytes under the lock before allocating, so two threads cannot
// both fit into the same free space; total - min(total, used) stays zero rather than wrapping if
// used exceeds total. With total 1000 and 900 used, a 200-byte request fails.
hipError_t hipMalloc(void** pointer, size_t bytes) {
  PARVELIN_EMU_ENTRY("hipMalloc");
  if (pointer == nullptr) return record_error(hipErrorInvalidValue);
  *pointer = nullptr;
  // Zero bytes succeeds with a null pointer and no accounting.
  if (bytes == 0) return hipSuccess;
  auto& state = parvelin::emu::detail::memory();
  const uint64_t total = parvelin::emu::detail::total_device_memory();
  {
    std::lock_guard lock(state.mutex);
    if (bytes > total - std::min(total, state.device_bytes)) {
      return record_error(hipErrorOutOfMemory);
    }
    state.device_bytes += bytes;  // reserved before the host allocation, released on failure
  }
  void* block = parvelin::emu::detail::aligned_block(bytes);
  std::lock_guard lock(state.mutex);
  if (block == nullptr) {
    state.device_bytes -= bytes;
    return record_error(hipErrorOutOfMemory);
  }
  state.allocations[block] = {bytes, parvelin::emu::detail::Kind::Device};
  *pointer = block;
  return hipSuccess;
}

// Only an exact start returned by hipMalloc is accepted; its requested size goes back to
// device_bytes and the entry is erased before the block itself is freed outside the lock.
hipError_t hipFree(void* pointer) {
  PARVELIN_EMU_ENTRY("hipFree");
  if (pointer == nullptr) return hipSuccess;
  auto& state = parvelin::emu::detail::memory();
  {
    std::lock_guard lock(state.mutex);
    auto it = state.allocations.find(pointer);
    if (it == state.allocations.end() || it->second.kind != parvelin::emu::detail::Kind::Device) {
      return record_error(hipErrorInvalidValue);
    }
    state.device_bytes -= it->second.bytes;
    state.allocations.erase(it);
  }
  std::free(pointer);
  return hipSuccess;
}

hipError_t hipHostMalloc(void** pointer, size_t bytes, unsigned flags) {
  PARVELIN_EMU_ENTRY("hipHostMalloc");
  if (pointer == nullptr) return record_error(hipErrorInvalidValue);
  *pointer = nullptr;
  constexpr unsigned kKnown =
      hipHostMallocPortable | hipHostMallocMapped | hipHostMallocWriteCombined;
  if ((flags & ~kKnown) != 0) return record_error(hipErrorInvalidValue);
  if (bytes == 0) return hipSuccess;
  // At least 4096 bytes are allocated, so every pinned block is page-aligned, while the entry
  // keeps the requested size for host_visible's bounds; pinned memory is not counted against
  // device memory.
  void* block = parvelin::emu::detail::aligned_block(bytes < 4096 ? 4096 : bytes);
  if (block == nullptr) return record_error(hipErrorOutOfMemory);
  auto& state = parvelin::emu::detail::memory();
  std::lock_guard lock(state.mutex);
  state.allocations[block] = {bytes, parvelin::emu::detail::Kind::Host};
  *pointer = block;
  return hipSuccess;
}

hipError_t hipHostFree(void* pointer) {
  PARVELIN_EMU_ENTRY("hipHostFree");
  if (pointer == nullptr) return hipSuccess;
  auto& state = parvelin::emu::detail::memory();
  {
    std::lock_guard lock(state.mutex);
    auto it = state.allocations.find(pointer);
    if (it == state.allocations.end() || it->second.kind != parvelin::emu::detail::Kind::Host) {
      return record_error(hipErrorInvalidValue);
    }
    state.allocations.erase(it);
  }
  std::free(pointer);
  return hipSuccess;
}

// Registration is bookkeeping only: the range is stored by its start address and nothing is pinned
// or copied.
hipError_t hipHostRegister(void* host_pointer, size_t bytes, unsigned flags) {
  PARVELIN_EMU_ENTRY("hipHostRegister");
  if (host_pointer == nullptr || bytes == 0) return record_error(hipErrorInvalidValue);
  constexpr unsigned kKnown = hipHostRegisterPortable | hipHostRegisterMapped;
  if ((flags & ~kKnown) != 0) return record_error(hipErrorInvalidValue);
  auto& state = parvelin::emu::detail::memory();
  const auto start = reinterpret_cast<uintptr_t>(host_pointer);
  std::lock_guard lock(state.mutex);
  if (parvelin::emu::detail::overlaps_registered(state, start, bytes)) {
    return record_error(hipErrorHostMemoryAlreadyRegistered);
  }
  state.registered[start] = bytes;
  return hipSuccess;
}

hipError_t hipHostUnregister(void* host_pointer) {
  PARVELIN_EMU_ENTRY("hipHostUnregister");
  if (host_pointer == nullptr) return record_error(hipErrorInvalidValue);
  auto& state = parvelin::emu::detail::memory();
  std::lock_guard lock(state.mutex);
  // Unregistering needs the exact start address that was registered; an address inside a range is
  // not found.
  if (state.registered.erase(reinterpret_cast<uintptr_t>(host_pointer)) == 0) {
    return record_error(hipErrorHostMemoryNotRegistered);
  }
  return hipSuccess;
}

hipError_t hipHostGetDevicePointer(void** device_pointer, void* host_pointer, unsigned flags) {
  PARVELIN_EMU_ENTRY("hipHostGetDevicePointer");
  if (device_pointer == nullptr || host_pointer == nullptr || flags != 0) {
    return record_error(hipErrorInvalidValue);
  }
  auto& state = parvelin::emu::detail::memory();
  std::lock_guard lock(state.mutex);
  // The pointer must fall inside a registered range or a hipHostMalloc block.
  if (!parvelin::emu::detail::host_visible(state, host_pointer)) {
    *device_pointer = nullptr;
    return record_error(hipErrorInvalidValue);
  }
  *device_pointer = host_pointer;  // one address space: the device sees host memory in place
  return hipSuccess;
}

// Free memory is computed as in hipMalloc; total and used are read separately, so a concurrent
// allocation can land between the two reads.
hipError_t hipMemGetInfo(size_t* free_bytes, size_t* total_bytes) {
  PARVELIN_EMU_ENTRY("hipMemGetInfo");
  if (free_bytes == nullptr || total_bytes == nullptr) return record_error(hipErrorInvalidValue);
  const uint64_t total = parvelin::emu::detail::total_device_memory();
  const uint64_t used = parvelin::emu::device_bytes_in_use();
  *total_bytes = total;
  *free_bytes = total - std::min(total, used);
  return hipSuccess;
}
