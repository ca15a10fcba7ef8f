// A hold on a resident chunk: its slot cannot be evicted or reused while the lease lives. The
// holder may read |length| bytes at device_ptr(). Released on destruction; after the cache is
// gone a release does nothing.
#pragma once

#include <cstdint>
#include <memory>

#include "mem/cache_types.h"

namespace parvelin::mem {

struct ParvelinShared;

class Lease {
 public:
  Lease() = default;
  Lease(std::weak_ptr<ParvelinShared> cache, uint64_t chunk_id, uint64_t length, void* device_ptr,
        uint64_t slot, NamespaceId ns, bool staged)
      : cache_(std::move(cache)),
        chunk_id_(chunk_id),
        length_(length),
        device_ptr_(device_ptr),
        slot_(slot),
        ns_(ns),
        staged_(staged),
        armed_(true) {}
  ~Lease() { release(); }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  Lease(Lease&& other) noexcept { *this = std::move(other); }
  Lease& operator=(Lease&& other) noexcept;

  uint64_t chunk_id() const { return chunk_id_; }
  uint64_t length() const { return length_; }
  void* device_ptr() const { return device_ptr_; }
  uint64_t slot() const { return slot_; }
  NamespaceId ns() const { return ns_; }
  bool staged() const { return staged_; }

  // Gives the hold back now (taking the cache mutex); the lease is empty afterwards.
  void release();
  // Forgets the hold without touching the cache: for the cache itself, which has already
  // returned it under its own mutex.
  void disarm() { armed_ = false; }

 private:
  std::weak_ptr<ParvelinShared> cache_;
  uint64_t chunk_id_ = 0;
  uint64_t length_ = 0;
  void* device_ptr_ = nullptr;
  uint64_t slot_ = 0;
  NamespaceId ns_ = 0;
  bool staged_ = false;
  bool armed_ = false;
};

}  // namespace parvelin::mem
