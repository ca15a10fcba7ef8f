// The records through which callers describe and observe the chunk cache.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace parvelin::mem {

using u128 = unsigned __int128;
using NamespaceId = uint32_t;

struct Manifest {
  std::vector<std::string> backing_files;  // at least one
};

struct ChunkLocation {
  uint64_t chunk_id = 0;    // unique within its namespace
  uint32_t file_index = 0;  // index into the manifest's backing files
  uint64_t offset = 0;
};

struct NamespaceSpec {
  uint64_t chunk_size = 0;
  uint64_t tier_budget = 0;  // bytes of the cache budget this namespace may use
  std::vector<ChunkLocation> locations;
};

// What a single-chunk request reports.
enum class RequestStatus : uint8_t { AlreadyResident = 0, LoadStarted = 1, AlreadyLoading = 2 };

enum class ResidencyState : uint8_t { Absent = 0, Loading = 1, Resident = 2, Failed = 3 };

struct NamespaceCounters {
  uint64_t hits = 0;    // leases granted by acquires
  uint64_t misses = 0;  // loads begun, also when no slot could then be found
  uint64_t prefetch_requests = 0;
  uint64_t prefetch_already_loading = 0;
  uint64_t prefetch_loads_completed = 0;
  uint64_t prefetch_load_failures = 0;
  uint64_t demand_requests = 0;
  uint64_t demand_waits = 0;
  uint64_t demand_leases = 0;
  uint64_t demand_load_failures = 0;
  uint64_t bytes_read = 0;
  uint64_t bytes_copied = 0;
  u128 read_nanos = 0;
  u128 copy_nanos = 0;
  uint64_t evictions = 0;
  uint64_t no_evictable_slot = 0;

  // Wrapping sums for the u64 counters, as totals over namespaces.
  void add(const NamespaceCounters& other);
};

struct NamespaceStats {
  NamespaceId ns = 0;
  uint64_t chunk_size = 0;
  uint64_t tier_budget = 0;
  NamespaceCounters counters;
  uint64_t ready_slots = 0;
  uint64_t ready_bytes = 0;
  uint64_t active_leases = 0;
  std::vector<std::pair<uint64_t, std::string>> alignment_warnings;
};

struct ParvelinStats {
  std::string device_name;
  std::string gpu_arch;
  int32_t device = 0;
  bool staged = false;
  uint64_t budget_bytes = 0;
  uint64_t in_flight_loads = 0;
  std::vector<NamespaceStats> namespaces;
  NamespaceCounters totals;
  uint64_t ready_slots = 0;
  uint64_t ready_bytes = 0;
  uint64_t active_leases = 0;
};

struct PreloadStats {
  uint64_t requested = 0;
  uint64_t loaded = 0;
  uint64_t already_present = 0;
  uint64_t loaded_bytes = 0;
  u128 read_nanos = 0;
};

}  // namespace parvelin::mem
