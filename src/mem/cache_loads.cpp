/*
 * Moves chunks through the cache's load cycle. begin_load picks a slot, marks the chunk's entry
 * Loading and queues a LoadRequest. Worker threads pop queued requests and hand them to the
 * backend. apply_outcome then turns each finished load into a Resident entry whose slot joins the
 * LRU, or into a Failed entry whose slot goes back to the free stack. Leases pin a slot by
 * unlinking it from the LRU and counting it, and releasing a lease links it again. Every change
 * happens under shared->mutex, and load_finished is notified after each outcome.
 */
#include "mem/cache_loads.h"

#include <pthread.h>

#include <algorithm>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace parvelin::mem {
namespace {

constexpr const char* kPoisoned = "parvelin mutex poisoned";

// Leaves the cache state consistent or ends the process: an exception half-way through a
// critical section would otherwise leave the slot tables broken for every later user.
template <class F>
auto guarded(F&& body) noexcept -> decltype(body()) {
  try {
    return body();
  } catch (...) {
    fatal(kPoisoned);
  }
}

uint64_t nanos(std::chrono::nanoseconds d) { return static_cast<uint64_t>(d.count()); }

// The outcome is dropped unless the chunk still has a Loading entry on this very slot, so a result
// that no longer matches the entry leaves the cache unchanged.
void apply_outcome(CacheState& state, const LoadRequest& request,
                   const ParvelinResult<LoadFigures>& outcome) {
  Namespace& ns = namespace_at(state, request.ns);
  auto it = ns.resident.find(request.chunk_id);
  if (it == ns.resident.end()) return;
  auto* loading = std::get_if<EntryLoading>(&it->second);
  if (loading == nullptr || loading->slot != request.slot) return;
  const LoadKind kind = loading->kind;
  Slot& slot = ns.slots[request.slot];
  // On success the slot becomes Ready and evictable, and the read and copy figures are added to
  // the namespace's counters.
  if (outcome) {
    if (kind == LoadKind::Prefetch) ++ns.counters.prefetch_loads_completed;
    slot.state = SlotState::Ready;
    it->second = EntryResident{request.slot};
    lru_insert_evictable(ns, request.slot);
    ns.counters.bytes_read += outcome->bytes_read;
    ns.counters.bytes_copied += outcome->bytes_copied;
    ns.counters.read_nanos += nanos(outcome->read_time);
    ns.counters.copy_nanos += nanos(outcome->copy_time);
    return;
  }
  // On failure the slot is emptied and pushed onto the free stack. The entry keeps the error text,
  // so a waiting acquire can report it, and a later request erases it and tries again.
  slot = Slot{};
  lru_unlink(ns, request.slot);
  ns.free_slots.push_back(request.slot);
  ++(kind == LoadKind::Prefetch ? ns.counters.prefetch_load_failures
                                : ns.counters.demand_load_failures);
  it->second = EntryFailed{outcome.error().display()};
}

}  // namespace

// An unknown namespace id ends the process instead of returning an error.
Namespace& namespace_at(CacheState& state, NamespaceId ns) {
  if (ns >= state.namespaces.size()) fatal(ParvelinError::unknown_namespace(ns).message.c_str());
  return *state.namespaces[ns];
}

const Namespace& namespace_at(const CacheState& state, NamespaceId ns) {
  if (ns >= state.namespaces.size()) fatal(ParvelinError::unknown_namespace(ns).message.c_str());
  return *state.namespaces[ns];
}

// A miss is counted before any slot is searched for, so a request that finds no evictable slot
// still counts as a miss. Slots come from the free stack first; with free_slots {3, 7}, slot 7 is
// used. Otherwise the slot is taken from the LRU head. Leased and loading slots are never in the
// LRU, so they cannot be taken.
ParvelinResult<void> begin_load(ParvelinShared& shared, NamespaceId id, uint64_t chunk_id,
                                LoadKind kind) {
  return guarded([&]() -> ParvelinResult<void> {
    Namespace& ns = namespace_at(shared.state, id);
    auto location = ns.chunks.find(chunk_id);
    if (location == ns.chunks.end()) return unexpected(ParvelinError::missing_chunk(chunk_id));
    ++ns.counters.misses;
    uint64_t slot = kNoSlot;
    if (!ns.free_slots.empty()) {
      slot = ns.free_slots.back();
      ns.free_slots.pop_back();
    } else if (ns.lru_head != kNoSlot) {
      slot = ns.lru_head;
      lru_unlink(ns, slot);
      // The reused slot's previous chunk loses its entry, so later requests for it see Absent and
      // load it again.
      if (ns.slots[slot].chunk) {
        ns.resident.erase(*ns.slots[slot].chunk);
        ++ns.counters.evictions;
      }
    } else {
      ++ns.counters.no_evictable_slot;
      return unexpected(ParvelinError::no_evictable_slot());
    }
    ns.slots[slot] = Slot{chunk_id, 0, SlotState::Loading};
    ns.resident.insert_or_assign(chunk_id, EntryLoading{slot, kind});
    const BackingEntry& backing = shared.backing[location->second.file_index];
    // The backend addresses slots globally, so the namespace's slot_base is added to the local
    // slot.
    shared.state.queue.push_back(LoadRequest{backing.file, chunk_id, slot, ns.slot_base + slot,
                                             ns.chunk_size, location->second.offset, id,
                                             location->second.file_index});
    // This count is lowered again by BegunLoads::finish when the load's outcome is applied.
    ++shared.state.in_flight_loads;
    shared.work_ready.notify_one();
    return {};
  });
}

// The caller holds the mutex. A Resident chunk is only touched in the LRU, and a Loading one
// starts nothing new. A Failed entry is erased so that begin_load can retry it.
ParvelinResult<RequestStatus> request_chunk(ParvelinShared& shared, NamespaceId id,
                                            uint64_t chunk_id, LoadKind kind) {
  Namespace& ns = namespace_at(shared.state, id);
  auto it = ns.resident.find(chunk_id);
  if (it != ns.resident.end()) {
    if (auto* resident = std::get_if<EntryResident>(&it->second)) {
      lru_touch(ns, resident->slot);
      return RequestStatus::AlreadyResident;
    }
    if (std::holds_alternative<EntryLoading>(it->second)) {
      if (kind == LoadKind::Prefetch) ++ns.counters.prefetch_already_loading;
      return RequestStatus::AlreadyLoading;
    }
    ns.resident.erase(it);
  }
  auto begun = begin_load(shared, id, chunk_id, kind);
  if (!begun) return unexpected(std::move(begun).error());
  return RequestStatus::LoadStarted;
}

Lease lease_resident_chunk(const std::shared_ptr<ParvelinShared>& shared, NamespaceId id,
                           uint64_t chunk_id, uint64_t slot) {
  Namespace& ns = namespace_at(shared->state, id);
  // Unlinking keeps a leased slot out of reach of begin_load's eviction until the lease is
  // returned.
  ++ns.slots[slot].lease_count;
  ++ns.active_leases;
  lru_unlink(ns, slot);
  void* device_ptr = shared->backend->slot_device_pointer(ns.slot_base + slot);
  return Lease(shared, chunk_id, ns.chunk_size, device_ptr, slot, id, shared->backend->staged());
}

void release_lease_locked(CacheState& state, NamespaceId id, uint64_t slot) {
  Namespace& ns = namespace_at(state, id);
  Slot& s = ns.slots[slot];
  // Both counts are clamped at zero, so an extra release cannot wrap them.
  if (s.lease_count > 0) --s.lease_count;
  if (ns.active_leases > 0) --ns.active_leases;
  lru_insert_evictable(ns, slot);
}

// armed_ makes release idempotent. When the cache is already gone there is nothing to return to,
// and the mutex is taken here because release_lease_locked requires it.
void Lease::release() {
  if (!armed_) return;
  armed_ = false;
  std::shared_ptr<ParvelinShared> shared = cache_.lock();
  cache_.reset();
  if (!shared) return;
  std::lock_guard lock(shared->mutex);
  release_lease_locked(shared->state, ns_, slot_);
}

Lease& Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    // The lease held before the move is returned first. The source is disarmed, so its own
    // release() returns early and the slot is not released twice.
    release();
    cache_ = std::move(other.cache_);
    chunk_id_ = other.chunk_id_;
    length_ = other.length_;
    device_ptr_ = other.device_ptr_;
    slot_ = other.slot_;
    ns_ = other.ns_;
    staged_ = other.staged_;
    armed_ = std::exchange(other.armed_, false);
  }
  return *this;
}

namespace {

// The worker's loads handed to the backend and not finished yet, each under its own token.
class BegunLoads {
 public:
  explicit BegunLoads(ParvelinShared& shared) : shared_(shared) {}

  ChunkLoad begin(LoadRequest request) {
    // Tokens start at 1 and are unique within one BegunLoads, which covers one batch of a single
    // worker.
    const uint64_t token = ++last_token_;
    ChunkLoad load{token,          request.global_slot, request.file_index, request.file.get(),
                   request.offset, request.length};
    begun_.emplace_back(token, std::move(request));
    return load;
  }

  // Applies a finished load to the cache and wakes whoever waits for loads.
  void finish(uint64_t token, const ParvelinResult<LoadFigures>& outcome) {
    auto it = std::find_if(begun_.begin(), begun_.end(),
                           [&](const auto& entry) { return entry.first == token; });
    // An unknown token is ignored, so a repeated report for a load that already finished changes
    // nothing.
    if (it == begun_.end()) return;
    const LoadRequest request = std::move(it->second);
    begun_.erase(it);
    {
      std::lock_guard lock(shared_.mutex);
      if (shared_.state.in_flight_loads > 0) --shared_.state.in_flight_loads;
      guarded([&] { apply_outcome(shared_.state, request, outcome); });
    }
    // Waiters are woken after the mutex is released, and all of them, since several acquires may
    // wait on different chunks.
    shared_.load_finished.notify_all();
  }

  // Fails every load still begun: an exception left the backend before it reported them.
  void fail_all(const std::string& why) {
    // Each finish removes the front entry, so the loop ends once every begun load has been failed.
    while (!begun_.empty()) {
      finish(begun_.front().first, unexpected(ParvelinError::io("", why)));
    }
  }

 private:
  ParvelinShared& shared_;
  uint64_t last_token_ = 0;
  std::vector<std::pair<uint64_t, LoadRequest>> begun_;
};

}  // namespace

void load_worker_loop(uint64_t worker, std::weak_ptr<ParvelinShared> weak) {
  for (;;) {
    // The shared state is locked once per batch, so the worker ends when the cache is destroyed as
    // well as on shutdown.
    std::shared_ptr<ParvelinShared> shared = weak.lock();
    if (!shared) return;
    std::optional<LoadRequest> first;
    {
      std::unique_lock lock(shared->mutex);
      for (;;) {
        if (shared->state.shutdown) return;
        if (!shared->state.queue.empty()) break;
        shared->work_ready.wait(lock);
      }
      first = std::move(shared->state.queue.front());
      shared->state.queue.pop_front();
    }
    // While its ring has room the worker takes further queued loads itself, so its reads stay
    // in flight back to back instead of draining at the end of every chunk.
    BegunLoads begun(*shared);
    // The backend pulls requests until this returns nullopt, which happens when the queue is empty
    // or shutdown is set. That nullopt ends the batch.
    auto next = [&]() -> std::optional<ChunkLoad> {
      if (first) return begun.begin(*std::exchange(first, std::nullopt));
      LoadRequest request;
      {
        std::lock_guard lock(shared->mutex);
        if (shared->state.shutdown || shared->state.queue.empty()) return std::nullopt;
        request = std::move(shared->state.queue.front());
        shared->state.queue.pop_front();
      }
      return begun.begin(std::move(request));
    };
    auto done = [&](uint64_t token, ParvelinResult<LoadFigures> outcome) {
      begun.finish(token, outcome);
    };
    // An exception fails every load that was begun but not reported, so their Loading entries,
    // in-flight count and waiters are never left hanging.
    try {
      shared->backend->load_chunks(worker, next, done);
    } catch (const std::exception& e) {
      begun.fail_all(std::string("load raised an exception: ") + e.what());
    } catch (...) {
      begun.fail_all("load raised an exception");
    }
  }
}

}  // namespace parvelin::mem
