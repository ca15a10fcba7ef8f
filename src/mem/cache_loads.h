// The cache's engine, called with the cache mutex held (except the worker loop, which takes it
// itself): beginning loads, leasing, and returning leases.
#pragma once

#include <memory>

#include "mem/cache_state.h"
#include "mem/lease.h"
#include "mem/parvelin_error.h"

namespace parvelin::mem {

Namespace& namespace_at(CacheState& state, NamespaceId ns);
const Namespace& namespace_at(const CacheState& state, NamespaceId ns);

ParvelinResult<void> begin_load(ParvelinShared& shared, NamespaceId ns, uint64_t chunk_id,
                                LoadKind kind);
ParvelinResult<RequestStatus> request_chunk(ParvelinShared& shared, NamespaceId ns,
                                            uint64_t chunk_id, LoadKind kind);
Lease lease_resident_chunk(const std::shared_ptr<ParvelinShared>& shared, NamespaceId ns,
                           uint64_t chunk_id, uint64_t slot);
// Gives one lease's hold back; the caller holds the cache mutex.
void release_lease_locked(CacheState& state, NamespaceId ns, uint64_t slot);

void load_worker_loop(uint64_t worker, std::weak_ptr<ParvelinShared> weak);

}  // namespace parvelin::mem
