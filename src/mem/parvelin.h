// Parvelin: the tiered chunk cache holding routed-expert weights in GPU-visible slots.
//
// Chunks (one expert of one layer each) are grouped into namespaces, each with a fixed set of
// slots carved from the cache budget. Missing chunks are loaded by up to 64 load threads outside
// the cache mutex; resident chunks are handed out as leases; unleased ready slots are evicted in
// least-recently-used order. Lock order: cache mutex, then the memory backend's locks.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "mem/cache_types.h"
#include "mem/host_tier_sizing.h"
#include "mem/lease.h"
#include "mem/parvelin_error.h"

namespace parvelin::mem {

struct ParvelinShared;
class MemoryBackend;

inline constexpr uint64_t kMaxLoadWorkers = 64;

class Parvelin {
 public:
  // Opens the backing files (direct I/O unless PARVELIN_MEM_BUFFERED is set), sets up the memory
  // backend and starts min(max_inflight_loads, 64) load threads.
  static ParvelinResult<std::shared_ptr<Parvelin>> create(
      uint64_t budget_bytes, uint64_t max_inflight_loads, const Manifest& manifest,
      bool force_staged, const std::string& meminfo_path = kProcMeminfo);
  // Stops and joins the load threads; loads still queued are abandoned.
  ~Parvelin();
  Parvelin(const Parvelin&) = delete;
  Parvelin& operator=(const Parvelin&) = delete;

  ParvelinResult<NamespaceId> register_namespace(const NamespaceSpec& spec);
  ParvelinStats stats() const;
  NamespaceStats namespace_stats(NamespaceId ns) const;

  // Makes every chunk resident and leases each (in input order), waiting for loads. On failure
  // the leases taken so far are released.
  ParvelinResult<std::vector<Lease>> acquire(NamespaceId ns, std::span<const uint64_t> chunk_ids);
  // Begins loads without leasing or waiting; one status per id, in input order.
  ParvelinResult<std::vector<std::pair<uint64_t, RequestStatus>>> request(
      NamespaceId ns, std::span<const uint64_t> chunk_ids);
  ResidencyState chunk_residency(NamespaceId ns, uint64_t chunk_id) const;
  std::vector<ResidencyState> residency(NamespaceId ns, std::span<const uint64_t> chunk_ids) const;
  // Copies the chunks into the host RAM tier (staged mode); slots and counters are untouched.
  ParvelinResult<PreloadStats> preload_host_tier(NamespaceId ns,
                                                 std::span<const uint64_t> chunk_ids);

  bool staged() const;
  uint64_t worker_count() const { return workers_.size(); }
  const MemoryBackend& backend() const;

 private:
  explicit Parvelin(std::shared_ptr<ParvelinShared> shared) : shared_(std::move(shared)) {}
  void stop_workers();

  std::shared_ptr<ParvelinShared> shared_;
  std::vector<std::thread> workers_;
};

}  // namespace parvelin::mem
