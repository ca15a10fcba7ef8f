// Acquire, prefetch requests, residency queries and host-tier preload of the chunk cache.
#include <optional>

#include "mem/cache_loads.h"
#include "mem/parvelin.h"

namespace parvelin::mem {
namespace {

// Each lease is disarmed before it is dropped, because its own release() would lock the mutex this
// thread already holds.
void release_all_locked(CacheState& state, std::vector<std::optional<Lease>>& leases) {
  for (auto& lease : leases) {
    if (!lease) continue;
    release_lease_locked(state, lease->ns(), lease->slot());
    lease->disarm();
    lease.reset();
  }
}

ResidencyState residency_of(const Namespace& ns, uint64_t chunk_id) {
  auto it = ns.resident.find(chunk_id);
  if (it == ns.resident.end()) return ResidencyState::Absent;
  if (std::holds_alternative<EntryLoading>(it->second)) return ResidencyState::Loading;
  if (std::holds_alternative<EntryResident>(it->second)) return ResidencyState::Resident;
  return ResidencyState::Failed;
}

}  // namespace

// Every id is validated before anything is leased or loaded. Resident chunks are then leased,
// which pins their slots against eviction by the loads begun next. All absent chunks start loading
// before any wait, so their loads overlap. For example, with ids {5, 9}, where 5 is resident and 9
// is absent, 5 is leased, 9's load begins, and the third pass waits until 9 is Ready.
ParvelinResult<std::vector<Lease>> Parvelin::acquire(NamespaceId id,
                                                     std::span<const uint64_t> chunk_ids) {
  std::unique_lock lock(shared_->mutex);
  CacheState& state = shared_->state;
  Namespace& ns = namespace_at(state, id);
  for (uint64_t chunk : chunk_ids) {
    if (!ns.chunks.contains(chunk)) return unexpected(ParvelinError::missing_chunk(chunk));
  }
  std::vector<std::optional<Lease>> leases(chunk_ids.size());
  auto grant = [&](size_t position, uint64_t slot) {
    ++ns.counters.hits;
    ++ns.counters.demand_leases;
    leases[position] = lease_resident_chunk(shared_, id, chunk_ids[position], slot);
  };
  for (size_t i = 0; i < chunk_ids.size(); ++i) {
    ++ns.counters.demand_requests;
    auto it = ns.resident.find(chunk_ids[i]);
    if (it == ns.resident.end()) continue;
    if (auto* resident = std::get_if<EntryResident>(&it->second)) {
      grant(i, resident->slot);
    } else if (std::holds_alternative<EntryFailed>(it->second)) {
      // A failed chunk is forgotten here, so the second pass retries it instead of reporting the
      // old error.
      ns.resident.erase(it);
    }
  }
  for (size_t i = 0; i < chunk_ids.size(); ++i) {
    if (leases[i] || ns.resident.contains(chunk_ids[i])) continue;
    // On failure, the leases granted so far are returned, while loads already begun keep running.
    if (auto begun = begin_load(*shared_, id, chunk_ids[i], LoadKind::Demand); !begun) {
      release_all_locked(state, leases);
      return unexpected(std::move(begun).error());
    }
  }
  for (size_t i = 0; i < chunk_ids.size(); ++i) {
    while (!leases[i]) {
      auto it = ns.resident.find(chunk_ids[i]);
      // The chunk may have been evicted while this thread waited, so its load is begun again.
      if (it == ns.resident.end()) {
        if (auto begun = begin_load(*shared_, id, chunk_ids[i], LoadKind::Demand); !begun) {
          release_all_locked(state, leases);
          return unexpected(std::move(begun).error());
        }
      } else if (std::holds_alternative<EntryLoading>(it->second)) {
        ++ns.counters.demand_waits;
        // Waiting releases the mutex. After every wake-up the entry is looked up again, because
        // any load may have finished.
        shared_->load_finished.wait(lock);
      } else if (auto* resident = std::get_if<EntryResident>(&it->second)) {
        grant(i, resident->slot);
      } else {
        const std::string message = std::get<EntryFailed>(it->second).message;
        release_all_locked(state, leases);
        return unexpected(ParvelinError::load_failed(chunk_ids[i], message));
      }
    }
  }
  // Each position holds a lease here, since the loop above ends only when one is set. Duplicate
  // ids receive separate leases on the same slot.
  std::vector<Lease> result;
  result.reserve(leases.size());
  for (auto& lease : leases) result.push_back(std::move(*lease));
  return result;
}

ParvelinResult<std::vector<std::pair<uint64_t, RequestStatus>>> Parvelin::request(
    NamespaceId id, std::span<const uint64_t> chunk_ids) {
  std::vector<std::pair<uint64_t, RequestStatus>> statuses;
  statuses.reserve(chunk_ids.size());
  for (uint64_t chunk : chunk_ids) {
    // The mutex is taken per chunk, so other threads may run between chunks. An error returns with
    // earlier loads already started and their statuses discarded.
    std::lock_guard lock(shared_->mutex);
    Namespace& ns = namespace_at(shared_->state, id);
    if (!ns.chunks.contains(chunk)) return unexpected(ParvelinError::missing_chunk(chunk));
    ++ns.counters.prefetch_requests;
    auto status = request_chunk(*shared_, id, chunk, LoadKind::Prefetch);
    if (!status) return unexpected(std::move(status).error());
    statuses.emplace_back(chunk, *status);
  }
  return statuses;
}

ResidencyState Parvelin::chunk_residency(NamespaceId id, uint64_t chunk_id) const {
  std::lock_guard lock(shared_->mutex);
  return residency_of(namespace_at(shared_->state, id), chunk_id);
}

std::vector<ResidencyState> Parvelin::residency(NamespaceId id,
                                                std::span<const uint64_t> chunk_ids) const {
  std::vector<ResidencyState> states;
  states.reserve(chunk_ids.size());
  std::lock_guard lock(shared_->mutex);
  const Namespace& ns = namespace_at(shared_->state, id);
  for (uint64_t chunk : chunk_ids) states.push_back(residency_of(ns, chunk));
  return states;
}

// Locations and chunk size are copied under the mutex, and the backend fills run without it. The
// first failure returns, and fills done before it stay in place.
ParvelinResult<PreloadStats> Parvelin::preload_host_tier(NamespaceId id,
                                                         std::span<const uint64_t> chunk_ids) {
  std::vector<ChunkLocation> locations;
  uint64_t length = 0;
  {
    std::lock_guard lock(shared_->mutex);
    const Namespace& ns = namespace_at(shared_->state, id);
    length = ns.chunk_size;
    for (uint64_t chunk : chunk_ids) {
      auto it = ns.chunks.find(chunk);
      if (it == ns.chunks.end()) return unexpected(ParvelinError::missing_chunk(chunk));
      locations.push_back(it->second);
    }
  }
  PreloadStats stats;
  stats.requested = chunk_ids.size();
  for (size_t j = 0; j < locations.size(); ++j) {
    const ChunkLocation& location = locations[j];
    const BackingEntry& backing = shared_->backing[location.file_index];
    auto fill = shared_->backend->load_host_tier_entry(j, location.file_index, *backing.file,
                                                       location.offset, length);
    if (!fill) return unexpected(std::move(fill).error());
    // A fill that read no bytes is counted as a chunk that was already present.
    if (fill->bytes_read > 0) {
      ++stats.loaded;
      stats.loaded_bytes += fill->bytes_read;
      stats.read_nanos += static_cast<uint64_t>(fill->read_time.count());
    } else {
      ++stats.already_present;
    }
  }
  return stats;
}

}  // namespace parvelin::mem
