// The host RAM tier: exact copies of chunks in page-aligned host buffers, filled only on request
// and never evicted. Staged loads copy from here instead of reading the disk.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "mem/parvelin_error.h"

namespace parvelin::mem {

struct HostTierKey {
  uint32_t file_index = 0;
  uint64_t offset = 0;
  uint64_t length = 0;
  bool operator==(const HostTierKey&) const = default;
};

struct HostTierKeyHash {
  size_t operator()(const HostTierKey& key) const;
};

// A 4096-aligned buffer of exactly one chunk; shared by the tier and any copy reading from it.
class HostBuffer {
 public:
  static ParvelinResult<std::shared_ptr<HostBuffer>> allocate(uint64_t length);
  ~HostBuffer();
  HostBuffer(const HostBuffer&) = delete;
  HostBuffer& operator=(const HostBuffer&) = delete;
  unsigned char* data() const { return data_; }
  uint64_t length() const { return length_; }

 private:
  HostBuffer(unsigned char* data, uint64_t length) : data_(data), length_(length) {}
  unsigned char* data_;
  uint64_t length_;
};

using HostBufferPtr = std::shared_ptr<HostBuffer>;

class HostTier {
 public:
  explicit HostTier(uint64_t capacity) : capacity_(capacity) {}

  uint64_t capacity() const { return capacity_; }
  uint64_t used() const;
  size_t ready_entries() const;

  // A ready entry's buffer, after waiting for a fill in progress; null when the range is absent.
  HostBufferPtr lookup(const HostTierKey& key);

  enum class Reservation { Reserved, AlreadyReady };
  // Marks |key| as filling and reserves its bytes, or reports that it is already ready (after
  // waiting for a fill in progress), or fails when the capacity cannot fit it.
  ParvelinResult<Reservation> reserve(const HostTierKey& key);
  void mark_ready(const HostTierKey& key, HostBufferPtr buffer);
  void remove(const HostTierKey& key);

 private:
  struct Entry {
    HostBufferPtr buffer;  // null while filling
  };
  const uint64_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable fill_done_;
  std::unordered_map<HostTierKey, Entry, HostTierKeyHash> entries_;
  uint64_t used_ = 0;
};

}  // namespace parvelin::mem
