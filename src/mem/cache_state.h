// The cache's shared state: namespaces with their slots, LRU lists and residency maps, the load
// queue, and the one mutex with its two condition variables. Internal to the cache.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "io/backing_file.h"
#include "mem/cache_types.h"
#include "mem/memory_backend.h"

namespace parvelin::mem {

// MurmurHash3's 64-bit finaliser: cheap, unseeded, well mixed for dense ids.
struct Fmix64Hash {
  size_t operator()(uint64_t key) const {
    key ^= key >> 33;
    key *= 0xff51afd7ed558ccdull;
    key ^= key >> 33;
    key *= 0xc4ceb9fe1a85ec53ull;
    key ^= key >> 33;
    return static_cast<size_t>(key);
  }
};

enum class SlotState : uint8_t { Empty = 0, Loading = 1, Ready = 2 };
enum class LoadKind : uint8_t { Prefetch = 0, Demand = 1 };

struct Slot {
  std::optional<uint64_t> chunk;
  uint64_t lease_count = 0;
  SlotState state = SlotState::Empty;
};

inline constexpr uint64_t kNoSlot = UINT64_MAX;

struct LruNode {
  uint64_t prev = kNoSlot;
  uint64_t next = kNoSlot;
  bool linked = false;
};

struct EntryLoading {
  uint64_t slot;
  LoadKind kind;
};
struct EntryResident {
  uint64_t slot;
};
struct EntryFailed {
  std::string message;
};
using ResidentEntry = std::variant<EntryLoading, EntryResident, EntryFailed>;

struct Namespace {
  uint64_t chunk_size = 0;
  uint64_t tier_budget = 0;
  uint64_t slot_base = 0;
  std::vector<Slot> slots;
  std::vector<uint64_t> free_slots;  // a stack: back() is popped first
  std::vector<LruNode> lru_nodes;
  uint64_t lru_head = kNoSlot;  // least recently used
  uint64_t lru_tail = kNoSlot;  // most recently used
  std::unordered_map<uint64_t, ChunkLocation, Fmix64Hash> chunks;
  std::unordered_map<uint64_t, ResidentEntry, Fmix64Hash> resident;
  std::vector<std::pair<uint64_t, std::string>> alignment_warnings;
  NamespaceCounters counters;
  uint64_t active_leases = 0;
};

struct LoadRequest {
  io::BackingFilePtr file;
  uint64_t chunk_id = 0;
  uint64_t slot = 0;
  uint64_t global_slot = 0;
  uint64_t length = 0;
  uint64_t offset = 0;
  NamespaceId ns = 0;
  uint32_t file_index = 0;
};

struct BackingEntry {
  std::string path;
  io::BackingFilePtr file;
  uint64_t size = 0;
};

struct CacheState {
  std::vector<std::unique_ptr<Namespace>> namespaces;  // stable addresses across registration
  std::deque<LoadRequest> queue;
  uint64_t committed_budget = 0;
  uint64_t in_flight_loads = 0;
  bool shutdown = false;
};

struct ParvelinShared {
  std::unique_ptr<MemoryBackend> backend;
  std::vector<BackingEntry> backing;
  uint64_t budget_bytes = 0;
  std::mutex mutex;
  CacheState state;
  std::condition_variable work_ready;
  std::condition_variable load_finished;
};

// The LRU list holds exactly the evictable slots: ready and unleased.
void lru_insert_evictable(Namespace& ns, uint64_t slot);
void lru_touch(Namespace& ns, uint64_t slot);
void lru_unlink(Namespace& ns, uint64_t slot);

}  // namespace parvelin::mem
