/*
 * Builds the cache and registers namespaces. Creation checks and opens every backing file, starts
 * the memory backend, then starts the load threads. Threads hold the shared state only through a
 * weak_ptr. Registration validates a namespace's chunk locations against the file sizes, and
 * checks its budget against what is left uncommitted. It allocates the slots while still holding
 * the cache mutex and appends the namespace. Statistics are snapshots taken under the same mutex.
 */
#include "mem/parvelin.h"

#include <pthread.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <system_error>

#include "common/os_error.h"
#include "mem/cache_loads.h"
#include "mem/cache_state.h"

namespace parvelin::mem {
namespace {

constexpr uint64_t kAlignment = 4096;

ParvelinResult<std::vector<BackingEntry>> open_backing_files(const Manifest& manifest) {
  if (manifest.backing_files.empty()) {
    return unexpected(ParvelinError::invalid_config("at least one backing file is required"));
  }
  // Any value of the variable, including an empty one, turns off direct I/O.
  const bool direct = std::getenv("PARVELIN_MEM_BUFFERED") == nullptr;
  std::vector<BackingEntry> entries;
  for (const std::string& path : manifest.backing_files) {
    struct stat info {};
    // stat follows symlinks. errno is read right after the failing call.
    if (::stat(path.c_str(), &info) != 0) {
      return unexpected(ParvelinError::io(path, os_error_text(errno)));
    }
    if (!S_ISREG(info.st_mode)) {
      return unexpected(ParvelinError::io(path, "backing path is not a regular file"));
    }
    // The size from stat is the one build_chunk_map checks chunk ranges against.
    const auto size = static_cast<uint64_t>(info.st_size);
    auto file = io::open_backing_file(path, size, direct);
    if (!file) return unexpected(ParvelinError::io(file.error()));
    entries.push_back(BackingEntry{path, std::move(*file), size});
  }
  return entries;
}

struct ChunkMap {
  std::unordered_map<uint64_t, ChunkLocation, Fmix64Hash> chunks;
  std::vector<std::pair<uint64_t, std::string>> warnings;
};

ParvelinResult<ChunkMap> build_chunk_map(const NamespaceSpec& spec,
                                         const std::vector<BackingEntry>& backing) {
  if (spec.chunk_size == 0) {
    return unexpected(ParvelinError::invalid_config("chunk_size must be greater than zero"));
  }
  if (spec.locations.empty()) {
    return unexpected(
        ParvelinError::invalid_config("a namespace requires at least one chunk location"));
  }
  ChunkMap map;
  for (const ChunkLocation& location : spec.locations) {
    // A chunk id may appear only once per namespace.
    if (map.chunks.contains(location.chunk_id)) {
      return unexpected(ParvelinError::duplicate_chunk(location.chunk_id));
    }
    if (location.file_index >= backing.size()) {
      return unexpected(ParvelinError::file_index_out_of_range(
          location.chunk_id, location.file_index, backing.size()));
    }
    // Overflow is checked before the sum is formed. An offset of UINT64_MAX - 100 with a 4096-byte
    // chunk is rejected here.
    if (location.offset > std::numeric_limits<uint64_t>::max() - spec.chunk_size) {
      return unexpected(ParvelinError::invalid_config("chunk " + std::to_string(location.chunk_id) +
                                                      " offset plus chunk_size overflows u64"));
    }
    const BackingEntry& entry = backing[location.file_index];
    // The chunk must lie wholly inside its file. Offset 0 with size 4096 in a 4096-byte file
    // passes, and offset 1 fails.
    if (location.offset + spec.chunk_size > entry.size) {
      return unexpected(ParvelinError::chunk_range_unreadable(
          location.chunk_id, entry.path, location.offset, spec.chunk_size, entry.size));
    }
    // Misalignment is only a warning. Offset 6000 or chunk_size 5000 records one, and the chunk is
    // still mapped.
    if (location.offset % kAlignment != 0 || spec.chunk_size % kAlignment != 0) {
      map.warnings.emplace_back(location.chunk_id,
                                "chunk offset " + std::to_string(location.offset) + " or size " +
                                    std::to_string(spec.chunk_size) +
                                    " is not 4096-byte aligned; direct fast paths may stage");
    }
    map.chunks.emplace(location.chunk_id, location);
  }
  return map;
}

std::string worker_name(uint64_t index) {
  std::string name = "parvelin-load-" + std::to_string(index);
  // The 15-character cap leaves room for the terminator in the kernel's 16-byte name.
  // "parvelin-load-" is 14 characters, so indices 10 and up keep only their first digit.
  if (name.size() > 15) name.resize(15);  // the kernel's limit for thread names
  return name;
}

NamespaceStats snapshot(const Namespace& ns, NamespaceId id) {
  NamespaceStats stats;
  stats.ns = id;
  stats.chunk_size = ns.chunk_size;
  stats.tier_budget = ns.tier_budget;
  stats.counters = ns.counters;
  // Each ready slot adds 1 (true) to the count.
  for (const Slot& slot : ns.slots) stats.ready_slots += slot.state == SlotState::Ready;
  // Bytes are counted as chunk_size per ready slot, not as the page-rounded slot size.
  stats.ready_bytes = stats.ready_slots * ns.chunk_size;
  stats.active_leases = ns.active_leases;
  stats.alignment_warnings = ns.alignment_warnings;
  return stats;
}

}  // namespace

void NamespaceCounters::add(const NamespaceCounters& o) {
  hits += o.hits;
  misses += o.misses;
  prefetch_requests += o.prefetch_requests;
  prefetch_already_loading += o.prefetch_already_loading;
  prefetch_loads_completed += o.prefetch_loads_completed;
  prefetch_load_failures += o.prefetch_load_failures;
  demand_requests += o.demand_requests;
  demand_waits += o.demand_waits;
  demand_leases += o.demand_leases;
  demand_load_failures += o.demand_load_failures;
  bytes_read += o.bytes_read;
  bytes_copied += o.bytes_copied;
  read_nanos += o.read_nanos;
  copy_nanos += o.copy_nanos;
  evictions += o.evictions;
  no_evictable_slot += o.no_evictable_slot;
}

ParvelinResult<std::shared_ptr<Parvelin>> Parvelin::create(uint64_t budget_bytes,
                                                           uint64_t max_inflight_loads,
                                                           const Manifest& manifest,
                                                           bool force_staged,
                                                           const std::string& meminfo_path) {
  if (max_inflight_loads == 0) {
    return unexpected(
        ParvelinError::invalid_config("max_inflight_loads must be greater than zero"));
  }
  auto backing = open_backing_files(manifest);
  if (!backing) return unexpected(std::move(backing).error());
  // The backend gets the same capped count, so there is one worker context per load thread.
  const uint64_t workers = std::min(max_inflight_loads, kMaxLoadWorkers);
  auto backend = MemoryBackend::init(workers, force_staged, meminfo_path);
  if (!backend) return unexpected(std::move(backend).error());

  // Threads get only weak_ptrs to this, so they never keep the shared state alive on their own.
  auto shared = std::make_shared<ParvelinShared>();
  shared->backend = std::move(*backend);
  shared->backing = std::move(*backing);
  shared->budget_bytes = budget_bytes;
  // The Parvelin is made before any thread starts. If a later thread fails to start, the early
  // return destroys |cache|, and its destructor stops and joins the threads already running.
  std::shared_ptr<Parvelin> cache(new Parvelin(shared));
  for (uint64_t i = 0; i < workers; ++i) {
    try {
      std::thread thread(load_worker_loop, i, std::weak_ptr<ParvelinShared>(shared));
      // The name is set after the thread is already running, and its result is ignored.
      pthread_setname_np(thread.native_handle(), worker_name(i).c_str());
      cache->workers_.push_back(std::move(thread));
    } catch (const std::system_error& e) {
      // Threads already running are stopped and joined when |cache| goes out of scope.
      return unexpected(
          ParvelinError::invalid_config("failed to start load worker: " + e.code().message()));
    }
  }
  return cache;
}

Parvelin::~Parvelin() { stop_workers(); }

void Parvelin::stop_workers() {
  {
    // The flag is set under the mutex before notifying, so a worker waiting on work_ready cannot
    // miss it.
    std::lock_guard lock(shared_->mutex);
    shared_->state.shutdown = true;
  }
  shared_->work_ready.notify_all();
  for (std::thread& worker : workers_) {
    if (worker.joinable()) worker.join();
  }
  // Clearing the list makes a second call only set the flag and notify.
  workers_.clear();
}

bool Parvelin::staged() const { return shared_->backend->staged(); }

const MemoryBackend& Parvelin::backend() const { return *shared_->backend; }

ParvelinResult<NamespaceId> Parvelin::register_namespace(const NamespaceSpec& spec) {
  auto map = build_chunk_map(spec, shared_->backing);
  if (!map) return unexpected(std::move(map).error());
  // The budget must fit at least one chunk. The slot count rounds down, and the whole budget is
  // still committed. A 10 MiB budget with 4 MiB chunks gives 2 slots and commits 10 MiB.
  if (spec.tier_budget < spec.chunk_size) {
    return unexpected(ParvelinError::invalid_config(
        "namespace tier budget " + std::to_string(spec.tier_budget) +
        " is smaller than chunk_size " + std::to_string(spec.chunk_size)));
  }
  const uint64_t slot_count = spec.tier_budget / spec.chunk_size;
  std::lock_guard lock(shared_->mutex);
  CacheState& state = shared_->state;
  // The remaining budget clamps to 0 rather than wrapping around when more is committed than the
  // total.
  const uint64_t remaining = shared_->budget_bytes > state.committed_budget
                                 ? shared_->budget_bytes - state.committed_budget
                                 : 0;
  if (remaining < spec.tier_budget) {
    return unexpected(ParvelinError::budget_overcommit(spec.tier_budget, remaining));
  }
  // Allocating under the cache mutex follows the lock order: cache mutex first, then the backend's
  // locks.
  auto slot_base = shared_->backend->allocate_namespace_slots(slot_count, spec.chunk_size);
  if (!slot_base) return unexpected(std::move(slot_base).error());

  auto ns = std::make_unique<Namespace>();
  ns->chunk_size = spec.chunk_size;
  ns->tier_budget = spec.tier_budget;
  ns->slot_base = *slot_base;
  ns->slots.resize(slot_count);
  ns->lru_nodes.resize(slot_count);
  ns->free_slots.reserve(slot_count);
  // Free slots are pushed from highest to lowest, so slot 0 ends up at the back of the vector.
  for (uint64_t s = slot_count; s > 0; --s) ns->free_slots.push_back(s - 1);
  ns->chunks = std::move(map->chunks);
  ns->alignment_warnings = std::move(map->warnings);
  state.committed_budget += spec.tier_budget;
  state.namespaces.push_back(std::move(ns));
  // Namespace ids are indexes into |namespaces|, given out in registration order.
  return static_cast<NamespaceId>(state.namespaces.size() - 1);
}

NamespaceStats Parvelin::namespace_stats(NamespaceId ns) const {
  std::lock_guard lock(shared_->mutex);
  return snapshot(namespace_at(shared_->state, ns), ns);
}

ParvelinStats Parvelin::stats() const {
  ParvelinStats stats;
  // Device info and the staged flag are fixed after init, so they are read before taking the
  // mutex.
  const DeviceInfo& device = shared_->backend->device_info();
  stats.device_name = device.device_name;
  stats.gpu_arch = device.gpu_arch;
  stats.device = device.device;
  stats.staged = shared_->backend->staged();
  stats.budget_bytes = shared_->budget_bytes;
  std::lock_guard lock(shared_->mutex);
  stats.in_flight_loads = shared_->state.in_flight_loads;
  for (size_t i = 0; i < shared_->state.namespaces.size(); ++i) {
    NamespaceStats ns = snapshot(*shared_->state.namespaces[i], static_cast<NamespaceId>(i));
    stats.totals.add(ns.counters);
    stats.ready_slots += ns.ready_slots;
    stats.ready_bytes += ns.ready_bytes;
    stats.active_leases += ns.active_leases;
    stats.namespaces.push_back(std::move(ns));
  }
  return stats;
}

}  // namespace parvelin::mem
