/*
 * Holds host copies of chunk ranges, keyed by file, offset and length. reserve inserts an entry
 * with no buffer and charges its length to used_. The filler then calls mark_ready with the filled
 * buffer, or remove if it gives up. lookup and reserve wait on fill_done_ while an entry is still
 * filling, and both mark_ready and remove wake every waiter.
 */
#include "mem/host_tier.h"

#include <limits>
#include <string>

#include "io/aligned_buffer.h"

namespace parvelin::mem {

size_t HostTierKeyHash::operator()(const HostTierKey& key) const {
  size_t h = std::hash<uint64_t>{}(key.offset);
  // Each field's hash is folded into the running value together with shifted copies of it, so keys
  // that differ in a single field still spread apart.
  h ^= std::hash<uint64_t>{}(key.length) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
  h ^= std::hash<uint32_t>{}(key.file_index) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
  return h;
}

ParvelinResult<HostBufferPtr> HostBuffer::allocate(uint64_t length) {
  // Lengths beyond the aligned allocator's limit are reported as a configuration error before any
  // allocation is tried.
  if (length > io::kMaxAlignedSize) {
    return unexpected(ParvelinError::invalid_config("invalid host tier allocation layout: " +
                                                    io::aligned_layout_error(length)));
  }
  void* data = io::allocate_aligned(length);
  if (data == nullptr) {
    return unexpected(ParvelinError::allocation_failure("host tier allocation of " +
                                                        std::to_string(length) + " bytes failed"));
  }
  return HostBufferPtr(new HostBuffer(static_cast<unsigned char*>(data), length));
}

HostBuffer::~HostBuffer() { io::free_aligned(data_); }

uint64_t HostTier::used() const {
  std::lock_guard lock(mutex_);
  return used_;
}

size_t HostTier::ready_entries() const {
  std::lock_guard lock(mutex_);
  size_t ready = 0;
  for (const auto& [key, entry] : entries_) ready += entry.buffer != nullptr;
  return ready;
}

HostBufferPtr HostTier::lookup(const HostTierKey& key) {
  std::unique_lock lock(mutex_);
  for (;;) {
    auto it = entries_.find(key);
    if (it == entries_.end()) return nullptr;
    if (it->second.buffer) return it->second.buffer;
    fill_done_.wait(lock);
  }
}

ParvelinResult<HostTier::Reservation> HostTier::reserve(const HostTierKey& key) {
  std::unique_lock lock(mutex_);
  for (;;) {
    auto it = entries_.find(key);
    if (it == entries_.end()) break;
    if (it->second.buffer) return Reservation::AlreadyReady;
    fill_done_.wait(lock);
  }
  // The sum saturates instead of wrapping. With used_ at max minus 10 and a length of 20, wanted
  // becomes max, which fails any capacity below max.
  const uint64_t wanted = used_ > std::numeric_limits<uint64_t>::max() - key.length
                              ? std::numeric_limits<uint64_t>::max()
                              : used_ + key.length;
  // A zero-length range is rejected, as is any range that alone or together with used_ exceeds
  // capacity.
  if (key.length == 0 || key.length > capacity_ || wanted > capacity_) {
    return unexpected(ParvelinError::allocation_failure(
        "host tier capacity " + std::to_string(capacity_) +
        " bytes cannot fit preloaded chunk of " + std::to_string(key.length) + " bytes"));
  }
  try {
    entries_.emplace(key, Entry{});
  } catch (...) {
    fatal("host tier mutex poisoned");
  }
  used_ = wanted;
  return Reservation::Reserved;
}

void HostTier::mark_ready(const HostTierKey& key, HostBufferPtr buffer) {
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key);
    // A buffer for a key that was already removed is simply dropped.
    if (it != entries_.end()) it->second.buffer = std::move(buffer);
  }
  fill_done_.notify_all();
}

void HostTier::remove(const HostTierKey& key) {
  HostBufferPtr released;  // freed outside the lock
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key);
    if (it != entries_.end()) {
      released = std::move(it->second.buffer);
      entries_.erase(it);
    }
    // The length is subtracted with a floor at zero, so used_ never wraps below zero.
    used_ = used_ > key.length ? used_ - key.length : 0;
  }
  fill_done_.notify_all();
}

}  // namespace parvelin::mem
