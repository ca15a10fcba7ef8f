// Everything of the chunk cache that touches the GPU: device selection and description, the
// memory mode, slot memory, one context per load worker, the load of one chunk into one slot,
// and the optional host RAM tier.
//
// Staged mode (discrete device, or forced): slots are device memory filled by copies from a
// host staging buffer (or the host tier) on the worker's own stream. Unified mode (integrated
// device): slots are mapped pinned host memory read straight from the file; no copy, no tier.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "gpu/hip.h"
#include "io/aligned_buffer.h"
#include "io/backing_file.h"
#include "io/read_context.h"
#include "io/read_queue.h"
#include "mem/host_tier.h"
#include "mem/host_tier_sizing.h"
#include "mem/parvelin_error.h"

namespace parvelin::mem {

struct DeviceInfo {
  std::string device_name;
  std::string gpu_arch;  // may be empty
  int32_t device = 0;
};

struct SlotEntry {
  unsigned char* host_ptr = nullptr;  // unified mode only
  void* device_ptr = nullptr;
  uint64_t bytes = 0;
};

struct LoadFigures {
  uint64_t bytes_read = 0;
  uint64_t bytes_copied = 0;
  std::chrono::nanoseconds read_time{0};
  std::chrono::nanoseconds copy_time{0};
};

struct HostTierFill {
  uint64_t bytes_read = 0;  // 0 when the tier already held the range
  std::chrono::nanoseconds read_time{0};
};

// One chunk for a worker to load into one slot; |token| is the caller's, handed back with the
// load's outcome.
struct ChunkLoad {
  uint64_t token = 0;
  uint64_t global_slot = 0;
  uint32_t file_index = 0;
  io::BackingFile* file = nullptr;
  uint64_t offset = 0;
  uint64_t length = 0;
};
using NextChunkLoad = std::function<std::optional<ChunkLoad>()>;
using ChunkLoadDone = std::function<void(uint64_t token, ParvelinResult<LoadFigures> outcome)>;

// Success for code 0, else the Hip error naming |call|.
ParvelinResult<void> hip_error(const char* call, hipError_t code);

// The slot size for a chunk (next multiple of 4096) and how many slots one allocation holds.
uint64_t slot_bytes_for(uint64_t chunk_size);
uint64_t slots_per_group(uint64_t slot_bytes);

class MemoryBackend {
 public:
  static ParvelinResult<std::unique_ptr<MemoryBackend>> init(
      uint64_t workers, bool force_staged, const std::string& meminfo_path = kProcMeminfo);
  ~MemoryBackend();
  MemoryBackend(const MemoryBackend&) = delete;
  MemoryBackend& operator=(const MemoryBackend&) = delete;

  const DeviceInfo& device_info() const { return device_info_; }
  bool staged() const { return staged_; }
  HostTier* host_tier() const { return host_tier_.get(); }
  size_t worker_count() const { return workers_.size(); }
  bool worker_has_stream(size_t worker) const { return workers_[worker]->stream != nullptr; }
  // Takes the worker's turn: its loads (and host-tier fills using its context) wait until the
  // returned lock is released. Lets callers observe chunks while they are still loading.
  std::unique_lock<std::mutex> hold_worker(uint64_t worker) const {
    return take_turn(*workers_[worker % workers_.size()]);
  }

  // Allocates |count| slots for chunks of |chunk_size| bytes; returns the first global slot.
  ParvelinResult<uint64_t> allocate_namespace_slots(uint64_t count, uint64_t chunk_size);
  void* slot_device_pointer(uint64_t global_slot) const;
  SlotEntry slot_entry(uint64_t global_slot) const;
  // Whether the slots' memory is device memory (one flag per allocation, in allocation order).
  std::vector<bool> slot_group_kinds() const;

  // Loads chunks on one worker with several reads in flight on its ring: |next| is asked for
  // another load whenever the ring has room (and no one waits for the worker's turn), |done|
  // gets every load's outcome as it finishes, in any order. Returns once |next| gave nothing and
  // every load begun has finished (also when |next| or |done| throws: the reads are waited out).
  void load_chunks(uint64_t worker, const NextChunkLoad& next, const ChunkLoadDone& done);
  // One load on its own (load_chunks with a single chunk).
  ParvelinResult<LoadFigures> load_chunk_into_slot(uint64_t worker, uint64_t global_slot,
                                                   uint32_t file_index, io::BackingFile& file,
                                                   uint64_t offset, uint64_t length);
  ParvelinResult<HostTierFill> load_host_tier_entry(uint64_t worker, uint32_t file_index,
                                                    io::BackingFile& file, uint64_t offset,
                                                    uint64_t length);

 private:
  struct WorkerContext {
    mutable std::mutex lock;
    // Threads waiting for |lock| (host-tier fills, hold_worker): the worker then stops taking
    // more loads and lets them have their turn once its reads are in.
    mutable std::atomic<int> waiting{0};
    hipStream_t stream = nullptr;
    io::ReadContext read_context;
    std::vector<io::AlignedBuffer> staging;  // one per read in flight (staged mode)
    ~WorkerContext();
  };
  struct ActiveLoad;
  struct SlotGroup {
    void* base = nullptr;
    bool device = false;
  };

  MemoryBackend() = default;
  WorkerContext& worker(uint64_t index) { return *workers_[index % workers_.size()]; }
  static std::unique_lock<std::mutex> take_turn(const WorkerContext& context);
  ParvelinResult<SlotEntry> slot_for(const ChunkLoad& load) const;
  std::optional<ActiveLoad> begin_chunk_load(WorkerContext& context, io::ReadQueue& queue,
                                             const ChunkLoad& load, std::vector<size_t>& free,
                                             const ChunkLoadDone& done);
  void finish_chunk_load(WorkerContext& context, const ActiveLoad& active,
                         const io::IoResult<void>& read, const ChunkLoadDone& done);
  ParvelinResult<LoadFigures> copy_to_slot(WorkerContext& context, const SlotEntry& slot,
                                           const void* source, uint64_t length,
                                           LoadFigures figures);
  ParvelinResult<SlotGroup> allocate_group(uint64_t bytes, void** device_base);
  static void free_group(const SlotGroup& group);

  DeviceInfo device_info_;
  bool staged_ = false;
  std::unique_ptr<HostTier> host_tier_;
  std::vector<std::unique_ptr<WorkerContext>> workers_;
  mutable std::mutex mem_lock_;  // guards slot_groups_
  std::vector<SlotGroup> slot_groups_;
  mutable std::shared_mutex slot_lock_;  // guards slot_table_
  std::vector<SlotEntry> slot_table_;
};

}  // namespace parvelin::mem
