// The loads a worker runs on its own context: chunks into slots, several reads in flight on the
// worker's ring, and host-tier fills.
#include <algorithm>
#include <limits>
#include <string>

#include "mem/memory_backend.h"

namespace parvelin::mem {
namespace {

using Clock = std::chrono::steady_clock;

// Staging buffers a staged worker may hold at once: as many reads as its ring can keep queued.
constexpr size_t kMaxStagingBuffers = io::kRingEntries + 1;

ParvelinResult<void> check_range(io::BackingFile& file, uint64_t offset, uint64_t length) {
  if (offset > std::numeric_limits<uint64_t>::max() - length || offset + length > file.size()) {
    return unexpected(ParvelinError::io("", "chunk range [" + std::to_string(offset) + ", +" +
                                                std::to_string(length) +
                                                ") past end of backing file"));
  }
  return {};
}

}  // namespace

struct MemoryBackend::ActiveLoad {
  ChunkLoad load;
  SlotEntry slot;
  uint64_t read_id = 0;
  size_t staging = 0;  // staged mode: the buffer the read goes into
  Clock::time_point start;
};

std::unique_lock<std::mutex> MemoryBackend::take_turn(const WorkerContext& context) {
  context.waiting.fetch_add(1);
  std::unique_lock<std::mutex> lock(context.lock);
  context.waiting.fetch_sub(1);
  return lock;
}

ParvelinResult<SlotEntry> MemoryBackend::slot_for(const ChunkLoad& load) const {
  SlotEntry slot;
  {
    std::shared_lock slots(slot_lock_);
    if (load.global_slot >= slot_table_.size()) {
      return unexpected(ParvelinError::invalid_config("slot " + std::to_string(load.global_slot) +
                                                      " is out of range"));
    }
    slot = slot_table_[load.global_slot];
  }
  if (load.length > slot.bytes) {
    return unexpected(ParvelinError::invalid_config("chunk_size " + std::to_string(load.length) +
                                                    " exceeds slot capacity " +
                                                    std::to_string(slot.bytes)));
  }
  if (auto ok = check_range(*load.file, load.offset, load.length); !ok) {
    return unexpected(std::move(ok).error());
  }
  return slot;
}

void MemoryBackend::load_chunks(uint64_t worker_index, const NextChunkLoad& next,
                                const ChunkLoadDone& done) {
  WorkerContext& context = worker(worker_index);
  std::lock_guard hold(context.lock);
  std::vector<size_t> free_staging(context.staging.size());
  for (size_t i = 0; i < free_staging.size(); ++i) free_staging[i] = i;
  io::ReadQueue queue(context.read_context);  // dropped first: waits out reads still in flight
  std::vector<ActiveLoad> active;
  bool more = true;
  bool asked = false;
  // Another load goes out only when the ring can take it at once; a staged worker also needs a
  // buffer for it. Whoever waits for the worker's turn gets it once the reads in flight are in.
  // The first load is always taken: the caller holds one for this worker.
  auto room = [&] {
    if (!asked) return true;
    if (context.waiting.load() > 0) return false;
    if (active.empty()) return true;
    if (!queue.has_room()) return false;
    return !staged_ || !free_staging.empty() || context.staging.size() < kMaxStagingBuffers;
  };
  for (;;) {
    while (more && room()) {
      asked = true;
      std::optional<ChunkLoad> load = next();
      if (!load) {
        more = false;
        break;
      }
      if (auto begun = begin_chunk_load(context, queue, *load, free_staging, done)) {
        active.push_back(*begun);
      }
    }
    if (active.empty()) return;
    io::ReadQueue::Finished finished = queue.wait_next();
    auto it = std::find_if(active.begin(), active.end(),
                           [&](const ActiveLoad& a) { return a.read_id == finished.id; });
    if (it == active.end()) fatal("a worker's read finished that it never began");
    const ActiveLoad load = *it;
    active.erase(it);
    if (staged_) free_staging.push_back(load.staging);
    finish_chunk_load(context, load, finished.result, done);
  }
}

// Starts the read of one load, or reports the load at once (a refused range, a chunk the host
// tier already holds, a staging buffer that cannot be had).
std::optional<MemoryBackend::ActiveLoad> MemoryBackend::begin_chunk_load(
    WorkerContext& context, io::ReadQueue& queue, const ChunkLoad& load,
    std::vector<size_t>& free_staging, const ChunkLoadDone& done) {
  auto slot = slot_for(load);
  if (!slot) {
    done(load.token, unexpected(std::move(slot).error()));
    return std::nullopt;
  }
  ActiveLoad active{load, *slot, 0, 0, {}};
  void* dst = slot->host_ptr;
  if (staged_) {
    if (host_tier_) {
      if (HostBufferPtr tiered =
              host_tier_->lookup(HostTierKey{load.file_index, load.offset, load.length})) {
        done(load.token, copy_to_slot(context, *slot, tiered->data(), load.length, {}));
        return std::nullopt;
      }
    }
    if (free_staging.empty()) {
      context.staging.emplace_back();
      free_staging.push_back(context.staging.size() - 1);
    }
    active.staging = free_staging.back();
    auto staging = io::staging_buffer_for(context.staging[active.staging], slot->bytes);
    if (!staging) {
      done(load.token, unexpected(ParvelinError::io(staging.error())));
      return std::nullopt;
    }
    free_staging.pop_back();
    dst = *staging;
  }
  active.start = Clock::now();
  active.read_id = queue.submit(*load.file, dst, load.length, load.offset);
  return active;
}

// Reports a load whose read is in: unified, the bytes are already in the slot; staged, they are
// copied from the staging buffer first. The read time runs from submission to completion.
void MemoryBackend::finish_chunk_load(WorkerContext& context, const ActiveLoad& active,
                                      const io::IoResult<void>& read, const ChunkLoadDone& done) {
  if (!read) {
    done(active.load.token, unexpected(ParvelinError::io(read.error())));
    return;
  }
  LoadFigures figures;
  figures.read_time = Clock::now() - active.start;
  figures.bytes_read = active.load.length;
  if (!staged_) {
    done(active.load.token, figures);
    return;
  }
  done(active.load.token, copy_to_slot(context, active.slot, context.staging[active.staging].data(),
                                       active.load.length, figures));
}

ParvelinResult<LoadFigures> MemoryBackend::copy_to_slot(WorkerContext& context,
                                                        const SlotEntry& slot, const void* source,
                                                        uint64_t length, LoadFigures figures) {
  if (context.stream == nullptr) fatal("staged backend has a worker stream");
  const auto start = Clock::now();
  if (auto ok = hip_error("hipMemcpyAsync", hipMemcpyAsync(slot.device_ptr, source, length,
                                                           hipMemcpyHostToDevice, context.stream));
      !ok) {
    return unexpected(std::move(ok).error());
  }
  if (auto ok = hip_error("hipStreamSynchronize", hipStreamSynchronize(context.stream)); !ok) {
    return unexpected(std::move(ok).error());
  }
  figures.copy_time = Clock::now() - start;
  figures.bytes_copied = length;
  return figures;
}

ParvelinResult<LoadFigures> MemoryBackend::load_chunk_into_slot(uint64_t worker_index,
                                                                uint64_t global_slot,
                                                                uint32_t file_index,
                                                                io::BackingFile& file,
                                                                uint64_t offset, uint64_t length) {
  std::optional<ChunkLoad> load = ChunkLoad{0, global_slot, file_index, &file, offset, length};
  std::optional<ParvelinResult<LoadFigures>> outcome;
  load_chunks(
      worker_index, [&] { return std::exchange(load, std::nullopt); },
      [&](uint64_t, ParvelinResult<LoadFigures> result) { outcome = std::move(result); });
  return std::move(*outcome);
}

ParvelinResult<HostTierFill> MemoryBackend::load_host_tier_entry(uint64_t worker_index,
                                                                 uint32_t file_index,
                                                                 io::BackingFile& file,
                                                                 uint64_t offset, uint64_t length) {
  if (!staged_) return HostTierFill{};
  if (!host_tier_) {
    return unexpected(
        ParvelinError::invalid_config("host RAM source tier is unavailable for staged backend"));
  }
  if (auto ok = check_range(file, offset, length); !ok) return unexpected(std::move(ok).error());
  WorkerContext& context = worker(worker_index);
  auto hold = take_turn(context);
  const HostTierKey key{file_index, offset, length};
  auto reservation = host_tier_->reserve(key);
  if (!reservation) return unexpected(std::move(reservation).error());
  if (*reservation == HostTier::Reservation::AlreadyReady) return HostTierFill{};
  auto buffer = HostBuffer::allocate(length);
  if (!buffer) {
    host_tier_->remove(key);
    return unexpected(std::move(buffer).error());
  }
  const auto start = Clock::now();
  if (auto read = io::read_exact_at(context.read_context, file, (*buffer)->data(), length, offset);
      !read) {
    host_tier_->remove(key);
    return unexpected(ParvelinError::io(read.error()));
  }
  HostTierFill fill{length, Clock::now() - start};
  host_tier_->mark_ready(key, std::move(*buffer));
  return fill;
}

}  // namespace parvelin::mem
