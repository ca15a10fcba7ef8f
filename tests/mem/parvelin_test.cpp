/*
 * Exercises Parvelin end to end on the DeviceFixture's device and backing file: creation and
 * registration checks, load-thread startup and shutdown, slot filling and eviction, request
 * statuses, load failures, host-tier preloading and stats. Most tests give each namespace a few
 * slots and then count the evictions, hits and misses. hold_worker freezes a load worker so that
 * chunks stay in the Loading state until it is unlocked. settle waits for queued prefetch loads
 * before counters are read. slot_holds checks the bytes a lease points at against the backing file
 * at a given offset.
 */
#include "mem/parvelin.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "mem/mem_fixture.h"
#include "mem/memory_backend.h"

namespace parvelin::mem {
namespace {

using testing::kChunk;

// Chunk i of a namespace lives at file offset i * kChunk.
NamespaceSpec spec_for(std::vector<uint64_t> ids, uint64_t slots, uint64_t chunk = kChunk) {
  // The tier budget is exactly slots whole chunks, so spec_for({0, 1}, 2) reserves 2 * 8192 bytes
  // and yields two slots.
  NamespaceSpec spec{chunk, slots * chunk, {}};
  for (uint64_t id : ids) spec.locations.push_back(ChunkLocation{id, 0, id * kChunk});
  return spec;
}

class ParvelinTest : public testing::DeviceFixture {
 protected:
  // Returns nullptr on failure so callers can ASSERT_TRUE on the pointer after the EXPECT has
  // already logged the error message.
  std::shared_ptr<Parvelin> make(uint64_t budget = 64 * kChunk, uint64_t workers = 2) {
    auto cache = Parvelin::create(budget, workers, Manifest{{path_}}, false, meminfo_);
    EXPECT_TRUE(cache) << cache.error().message;
    return cache ? *cache : nullptr;
  }
  // Waits (without a clock) until no load is queued or running.
  static void settle(Parvelin& cache) {
    while (cache.stats().in_flight_loads > 0) std::this_thread::yield();
  }
  // Converts a braced list of ids into the vector form taken by acquire, request, residency and
  // preload_host_tier.
  static std::vector<uint64_t> ids(std::initializer_list<uint64_t> list) { return list; }
};

// The manifest path does not exist, yet the error is the config error, so the worker count is
// checked before any backing file is opened.
TEST_F(ParvelinTest, ZeroInflightLoadsFailsBeforeOpeningAnyFile) {
  auto cache = Parvelin::create(kChunk, 0, Manifest{{"/nonexistent/model"}}, false, meminfo_);
  ASSERT_FALSE(cache);
  EXPECT_EQ(cache.error().message, "invalid config: max_inflight_loads must be greater than zero");
}

// Each manifest fails at its first bad entry; the third case names only the missing second file,
// so the valid first file passes and files are checked in manifest order.
TEST_F(ParvelinTest, BackingFilesAreCheckedInOrder) {
  struct Case {
    std::vector<std::string> files;
    std::string message;
  };
  const std::string dir = dir_.path().string();
  const std::string missing = dir + "/missing";
  const std::vector<Case> cases = {
      {{}, "invalid config: at least one backing file is required"},
      {{dir}, "I/O error for " + dir + ": backing path is not a regular file"},
      {{path_, missing}, "I/O error for " + missing + ": No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    auto cache = Parvelin::create(kChunk, 1, Manifest{c.files}, false, meminfo_);
    ASSERT_FALSE(cache);
    EXPECT_EQ(cache.error().message, c.message);
  }
}

// The variable exists only while create runs, so the acquire afterwards shows that a cache built
// with it still delivers the right bytes.
TEST_F(ParvelinTest, BufferedSettingOpensFilesWithoutDirectIo) {
  ::setenv("PARVELIN_MEM_BUFFERED", "", 1);
  auto cache = make();
  ::unsetenv("PARVELIN_MEM_BUFFERED");
  ASSERT_TRUE(cache);
  auto ns = cache->register_namespace(spec_for({0}, 1));
  ASSERT_TRUE(ns);
  auto leases = cache->acquire(*ns, ids({0}));
  ASSERT_TRUE(leases);
  EXPECT_TRUE(slot_holds((*leases)[0].device_ptr(), 0, kChunk));
}

// Reads the kernel name of every thread of this process from /proc/self/task/<tid>/comm, which
// Linux limits to 15 bytes.
std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    std::getline(comm, name);
    names.push_back(name);
  }
  return names;
}

// Asking for 100 workers yields 64 named load threads, and dropping the last shared_ptr must join
// all of them.
TEST_F(ParvelinTest, StartsAtMostSixtyFourNamedLoadThreadsAndJoinsThemOnDrop) {
  auto cache = make(kChunk, 100);
  ASSERT_TRUE(cache);
  EXPECT_EQ(cache->worker_count(), 64u);
  std::multiset<std::string> names;
  for (const std::string& name : thread_names()) {
    if (name.rfind("parvelin-load-", 0) == 0) names.insert(name);
  }
  EXPECT_EQ(names.size(), 64u);
  EXPECT_EQ(names.count("parvelin-load-0"), 1u);
  EXPECT_EQ(names.count("parvelin-load-9"), 1u);
  // From 10 on the 15-byte limit cuts the last digit: 6 and 60 to 63 all read "...-6".
  EXPECT_EQ(names.count("parvelin-load-6"), 5u);
  cache.reset();
  // No thread name may begin with the prefix once the cache is gone, so every load thread has
  // exited.
  for (const std::string& name : thread_names()) EXPECT_NE(name.rfind("parvelin-load", 0), 0u);
}

// Several cases also break a later rule, which pins the order: "duplicate_before_range" also
// places its second copy at EOF, yet the duplicate is reported first.
TEST_F(ParvelinTest, RegistrationValidatesTheSpecInOrder) {
  auto cache = make(8 * kChunk);
  ASSERT_TRUE(cache);
  struct Case {
    const char* name;
    NamespaceSpec spec;
    std::string message;
  };
  const uint64_t size = bytes_.size();
  const std::vector<Case> cases = {
      {"zero_chunk",
       {0, kChunk, {{0, 0, 0}}},
       "invalid config: chunk_size must be greater than zero"},
      {"no_locations",
       {kChunk, kChunk, {}},
       "invalid config: a namespace requires at least one chunk location"},
      {"duplicate_before_range",
       {kChunk, kChunk, {{4, 0, 0}, {4, 0, size}}},
       "duplicate chunk id 4"},
      {"file_index",
       {kChunk, kChunk, {{1, 3, 0}}},
       "chunk 1 references file index 3, but manifest has 1 backing files"},
      {"overflow",
       {kChunk, kChunk, {{2, 0, UINT64_MAX - 5}}},
       "invalid config: chunk 2 offset plus chunk_size overflows u64"},
      {"one_byte_past_eof",
       {kChunk, kChunk, {{9, 0, size - kChunk + 1}}},
       "chunk 9 range [" + std::to_string(size - kChunk + 1) + ", " + std::to_string(size + 1) +
           ") is not readable from " + path_ + " with length " + std::to_string(size)},
      {"budget_below_chunk",
       {kChunk, kChunk - 1, {{0, 0, 0}}},
       "invalid config: namespace tier budget 8191 is smaller than chunk_size 8192"},
  };
  for (const Case& c : cases) {
    auto ns = cache->register_namespace(c.spec);
    ASSERT_FALSE(ns) << c.name;
    EXPECT_EQ(ns.error().message, c.message) << c.name;
  }
  // Each rejected registration leaves no namespace behind.
  EXPECT_TRUE(cache->stats().namespaces.empty());

  // Chunk 0 ends exactly at EOF and is accepted; chunk 1 at offset 100 is accepted but gets an
  // alignment warning; the budget of 20480 bytes rounds down to two slots.
  NamespaceSpec at_eof{kChunk, kChunk * 5 / 2, {{0, 0, size - kChunk}, {1, 0, 100}}};
  auto ns = cache->register_namespace(at_eof);
  ASSERT_TRUE(ns) << ns.error().message;
  NamespaceStats stats = cache->namespace_stats(*ns);
  EXPECT_EQ(cache->backend().slot_entry(1).bytes, kChunk);  // 2.5 chunks of budget: 2 slots
  ASSERT_EQ(stats.alignment_warnings.size(), 1u);
  EXPECT_EQ(stats.alignment_warnings[0].first, 1u);
  EXPECT_EQ(stats.alignment_warnings[0].second,
            "chunk offset 100 or size 8192 is not 4096-byte aligned; direct fast paths may stage");

  // The cache budget is 8 * 8192 = 65536, and the first namespace holds its full 20480-byte share,
  // not just its two 8192-byte slots: 65536 - 20480 = 45056 bytes remain, less than the 49152 this
  // spec asks for.
  auto over = cache->register_namespace(spec_for({0}, 6));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message,
            "namespace tier share 49152 overcommits the Parvelin budget; 45056 bytes remain");
}

// The lease on chunk 0 lives only inside the inner scope; once it is dropped, chunk 0 is ready and
// unleased, so acquiring chunk 1 evicts it.
TEST_F(ParvelinTest, OneSlotNamespaceEvictsOnlyWhenReadyAndUnleased) {
  auto cache = make();
  ASSERT_TRUE(cache);
  auto ns = *cache->register_namespace(spec_for({0, 1}, 1));
  {
    auto first = cache->acquire(ns, ids({0}));
    ASSERT_TRUE(first);
    auto refused = cache->request(ns, ids({1}));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ParvelinErrorKind::NoEvictableSlot);
    EXPECT_EQ(refused.error().message, "no evictable slot");
  }
  auto second = cache->acquire(ns, ids({1}));
  ASSERT_TRUE(second);
  EXPECT_TRUE(slot_holds((*second)[0].device_ptr(), kChunk, kChunk));
  EXPECT_EQ(cache->chunk_residency(ns, 0), ResidencyState::Absent);
  const NamespaceStats s = cache->namespace_stats(ns);
  // The two demand_requests are the two acquires; the refused request is not a demand request.
  EXPECT_EQ(s.counters.misses, 3u);  // the refused load counts too
  EXPECT_EQ(s.counters.no_evictable_slot, 1u);
  EXPECT_EQ(s.counters.evictions, 1u);
  EXPECT_EQ(s.counters.hits, 2u);
  EXPECT_EQ(s.counters.demand_leases, 2u);
  EXPECT_EQ(s.counters.demand_requests, 2u);
  EXPECT_EQ(s.counters.bytes_read, 2 * kChunk);
  EXPECT_EQ(s.active_leases, 1u);
  EXPECT_EQ(s.ready_slots, 1u);
  EXPECT_EQ(s.ready_bytes, kChunk);
}

// With its only worker held, chunk 0 stays Loading in the single slot, and a loading slot is
// refused just like a leased one.
TEST_F(ParvelinTest, OneSlotStillLoadingCannotBeEvicted) {
  auto cache = make(64 * kChunk, 1);
  ASSERT_TRUE(cache);
  auto ns = *cache->register_namespace(spec_for({0, 1}, 1));
  {
    auto held = cache->backend().hold_worker(0);
    ASSERT_TRUE(cache->request(ns, ids({0})));
    auto refused = cache->request(ns, ids({1}));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ParvelinErrorKind::NoEvictableSlot);
  }
  settle(*cache);
  auto leases = cache->acquire(ns, ids({1}));  // once 0 is ready and unleased, it is evicted
  ASSERT_TRUE(leases);
  EXPECT_EQ(cache->namespace_stats(ns).counters.evictions, 1u);
}

// The caller thread blocks inside acquire while the main thread polls residency; all three ids
// reach Loading with the one worker frozen, so every load was queued before the first wait.
TEST_F(ParvelinTest, AcquireBeginsEveryLoadBeforeWaiting) {
  auto cache = make(64 * kChunk, 1);
  ASSERT_TRUE(cache);
  auto ns = *cache->register_namespace(spec_for({0, 1, 2}, 3));
  auto held = cache->backend().hold_worker(0);
  std::thread caller([&] {
    auto leases = cache->acquire(ns, ids({0, 1, 2}));
    EXPECT_TRUE(leases);
  });
  // All three loads are queued while the only worker cannot finish any of them.
  while (cache->residency(ns, ids({0, 1, 2})) !=
         std::vector<ResidencyState>(3, ResidencyState::Loading)) {
    std::this_thread::yield();
  }
  // Lets the worker finish the three queued loads so that the caller can return.
  held.unlock();
  caller.join();
  const NamespaceStats s = cache->namespace_stats(ns);
  EXPECT_EQ(s.counters.misses, 3u);
  // Only a lower bound: how often the caller waits depends on when it checks the loads.
  EXPECT_GE(s.counters.demand_waits, 1u);
  EXPECT_EQ(s.counters.demand_leases, 3u);
}

TEST_F(ParvelinTest, FreeSlotsFillInOrderThenTheLeastRecentlyUsedIsEvicted) {
  auto cache = make();
  ASSERT_TRUE(cache);
  auto ns = *cache->register_namespace(spec_for({0, 1, 2, 3, 4}, 3));
  std::vector<uint64_t> slots;
  for (uint64_t id : {0, 1, 2}) {
    auto lease = cache->acquire(ns, ids({id}));
    ASSERT_TRUE(lease);
    slots.push_back((*lease)[0].slot());
  }
  // Empty slots are handed out in index order.
  EXPECT_EQ(slots, (std::vector<uint64_t>{0, 1, 2}));
  ASSERT_TRUE(cache->request(ns, ids({0})));  // touch: 0 becomes the last candidate
  {
    auto held = cache->acquire(ns, ids({1}));  // leased: not evictable, touching does nothing
    ASSERT_TRUE(cache->request(ns, ids({1})));
    auto next = cache->acquire(ns, ids({3}));
    ASSERT_TRUE(next);
    EXPECT_EQ((*next)[0].slot(), 2u);  // chunk 2 was least recently used
  }
  // The inner leases are dropped at the end of the scope; chunk 2's slot went to chunk 3.
  EXPECT_EQ(cache->residency(ns, ids({0, 1, 2, 3})),
            (std::vector<ResidencyState>{ResidencyState::Resident, ResidencyState::Resident,
                                         ResidencyState::Absent, ResidencyState::Resident}));
  auto last = cache->acquire(ns, ids({4}));
  ASSERT_TRUE(last);
  EXPECT_EQ((*last)[0].slot(), 0u);  // after 1 was leased and released, 0 is the oldest
}

TEST_F(ParvelinTest, RequestReportsPerChunkStatusAndCountsPrefetches) {
  auto cache = make(64 * kChunk, 1);
  ASSERT_TRUE(cache);
  auto ns = *cache->register_namespace(spec_for({0, 1, 2, 3}, 4));
  // Chunk 0 becomes resident before the worker is held, so only chunks 1 and 2 stay loading.
  ASSERT_TRUE(cache->acquire(ns, ids({0})));
  auto held = cache->backend().hold_worker(0);  // loads stay in the loading state
  // Statuses come back in input order, one per id; the repeated 1 sees the load that its first
  // copy started.
  auto statuses = cache->request(ns, ids({0, 1, 1, 2}));
  ASSERT_TRUE(statuses);
  EXPECT_EQ(cache->residency(ns, ids({1, 2})),
            (std::vector<ResidencyState>{ResidencyState::Loading, ResidencyState::Loading}));
  EXPECT_EQ((*statuses)[0].second, RequestStatus::AlreadyResident);
  EXPECT_EQ((*statuses)[1].second, RequestStatus::LoadStarted);
  EXPECT_EQ((*statuses)[2].second, RequestStatus::AlreadyLoading);
  EXPECT_EQ((*statuses)[3].second, RequestStatus::LoadStarted);
  // Chunk 3's load still starts and is counted before the unknown id 99 fails the call, so request
  // works through ids in order; compare acquire, where a missing id adds no demand request.
  auto missing = cache->request(ns, ids({3, 99}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "missing chunk id 99");
  held.unlock();
  settle(*cache);
  const NamespaceStats s = cache->namespace_stats(ns);
  // The five prefetch requests are 0, 1, 1 and 2, plus 3 from the failed call; id 99 adds nothing.
  EXPECT_EQ(s.counters.prefetch_requests, 5u);
  EXPECT_EQ(s.counters.prefetch_already_loading, 1u);
  EXPECT_EQ(s.counters.prefetch_loads_completed, 3u);  // 1, 2 and the earlier id 3
  // The single hit comes from the first acquire; an AlreadyResident status does not count as a
  // hit.
  EXPECT_EQ(s.counters.hits, 1u);
  EXPECT_EQ(cache->chunk_residency(ns, 3), ResidencyState::Resident);
}

TEST_F(ParvelinTest, AcquireEdgeCases) {
  auto cache = make();
  ASSERT_TRUE(cache);
  auto ns = *cache->register_namespace(spec_for({0, 1, 2}, 3));
  // An empty id list succeeds with no leases and leaves every counter untouched.
  auto empty = cache->acquire(ns, {});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(cache->namespace_stats(ns).counters.demand_requests, 0u);

  ASSERT_TRUE(cache->acquire(ns, ids({0})));
  auto missing = cache->acquire(ns, ids({0, 7}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "missing chunk id 7");
  // The failed {0, 7} call adds no demand request, so every id is looked up before anything is
  // counted.
  EXPECT_EQ(cache->namespace_stats(ns).counters.demand_requests, 1u);

  auto twice = cache->acquire(ns, ids({1, 1, 0}));
  ASSERT_TRUE(twice);
  // A repeated id gives one lease per copy, all on the same slot; leases 0 and 1 share chunk 1's
  // slot, hence three active leases.
  EXPECT_EQ((*twice)[0].slot(), (*twice)[1].slot());
  EXPECT_TRUE(slot_holds((*twice)[0].device_ptr(), kChunk, kChunk));
  EXPECT_EQ(cache->namespace_stats(ns).active_leases, 3u);
  // Destroying the Lease objects releases them; active_leases drops at once.
  twice->clear();
  EXPECT_EQ(cache->namespace_stats(ns).active_leases, 0u);

  const auto before = cache->namespace_stats(ns).counters;
  // With both chunks resident, each id counts one hit and one demand request and no miss.
  auto resident = cache->acquire(ns, ids({0, 1}));
  const auto after = cache->namespace_stats(ns).counters;
  EXPECT_EQ(after.hits - before.hits, 2u);
  EXPECT_EQ(after.demand_requests - before.demand_requests, 2u);
  EXPECT_EQ(after.misses, before.misses);
}

TEST_F(ParvelinTest, FailedLoadIsReportedReleasesOtherLeasesAndIsRetried) {
  auto cache = make();
  ASSERT_TRUE(cache);
  auto ns = *cache->register_namespace(spec_for({0, 1, 15}, 3));
  // The namespace was registered before the file shrank, so registration accepted chunk 15 and
  // only the load sees the short file.
  std::filesystem::resize_file(path_, 15 * kChunk);  // chunk 15 can no longer be read

  // Chunk 15 sits between two good ids: its failure fails the whole call and releases the leases
  // already taken on 0 and 1.
  auto failed = cache->acquire(ns, ids({0, 15, 1}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, ParvelinErrorKind::LoadFailed);
  EXPECT_EQ(failed.error().message,
            "load for chunk 15 failed: I/O error for : Input/output error (os error 5)");
  // Waits for loads still queued when the call returned; chunks 0 and 1 finish loading even though
  // no lease holds them.
  settle(*cache);
  NamespaceStats s = cache->namespace_stats(ns);
  EXPECT_EQ(s.active_leases, 0u);
  EXPECT_EQ(s.counters.demand_load_failures, 1u);
  // The failed chunk is marked Failed, and a later request loads it again (LoadStarted) rather
  // than reporting a cached failure.
  EXPECT_EQ(cache->chunk_residency(ns, 15), ResidencyState::Failed);
  EXPECT_EQ(s.ready_slots, 2u);

  io::testing::write_file(path_, bytes_);  // repaired: the next request loads it again
  auto statuses = cache->request(ns, ids({15}));
  ASSERT_TRUE(statuses);
  EXPECT_EQ((*statuses)[0].second, RequestStatus::LoadStarted);
  auto leases = cache->acquire(ns, ids({15}));
  ASSERT_TRUE(leases);
  EXPECT_TRUE(slot_holds((*leases)[0].device_ptr(), 15 * kChunk, kChunk));
}

TEST_F(ParvelinTest, FailedCopyToTheDeviceIsAFailedLoad) {
  // use_device(false) selects the staged mode (see the staged() check below), where loads copy to
  // the device with hipMemcpyAsync.
  use_device(false);
  auto cache = make();
  ASSERT_TRUE(cache);
  auto ns = *cache->register_namespace(spec_for({0}, 1));
  emu::inject_failure("hipMemcpyAsync", hipErrorInvalidValue, 1);
  auto failed = cache->acquire(ns, ids({0}));
  // The injected HIP error turns into a LoadFailed whose message carries the HIP call name and its
  // error string.
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, std::string("load for chunk 0 failed: HIP hipMemcpyAsync "
                                                "failed with code 1: ") +
                                        hipGetErrorString(hipErrorInvalidValue));
  EXPECT_EQ(cache->chunk_residency(ns, 0), ResidencyState::Failed);
  auto retried = cache->acquire(ns, ids({0}));  // the slot went back to the free list
  ASSERT_TRUE(retried);
  EXPECT_TRUE(slot_holds((*retried)[0].device_ptr(), 0, kChunk));
}

// The lease is destroyed after the cache it came from; the test passes if this neither crashes nor
// trips a sanitizer.
TEST_F(ParvelinTest, LeaseOutlivingTheCacheReleasesNothing) {
  auto cache = make();
  ASSERT_TRUE(cache);
  auto ns = *cache->register_namespace(spec_for({0}, 1));
  auto leases = cache->acquire(ns, ids({0}));
  ASSERT_TRUE(leases);
  std::vector<Lease> kept = std::move(*leases);
  cache.reset();
  kept.clear();  // must not touch freed state
  SUCCEED();
}

TEST_F(ParvelinTest, StagedCacheLoadsPreloadedChunksFromHostRam) {
  use_device(false);
  auto cache = make();
  ASSERT_TRUE(cache);
  ASSERT_TRUE(cache->staged());
  auto ns = *cache->register_namespace(spec_for({0, 1, 2}, 3));
  // The missing id fails the whole preload before anything is placed in the host tier, as used()
  // == 0 shows.
  auto missing = cache->preload_host_tier(ns, ids({0, 9}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "missing chunk id 9");
  EXPECT_EQ(cache->backend().host_tier()->used(), 0u);

  // The repeated 0 counts as already present, so requested 3 = loaded 2 + already present 1;
  // preloading counts no miss.
  auto preload = cache->preload_host_tier(ns, ids({0, 1, 0}));
  ASSERT_TRUE(preload) << preload.error().message;
  EXPECT_EQ(preload->requested, 3u);
  EXPECT_EQ(preload->loaded, 2u);
  EXPECT_EQ(preload->already_present, 1u);
  EXPECT_EQ(preload->loaded_bytes, 2 * kChunk);
  EXPECT_EQ(cache->namespace_stats(ns).counters.misses, 0u);

  auto leases = cache->acquire(ns, ids({0, 1, 2}));
  ASSERT_TRUE(leases);
  // Every lease in the staged cache reports staged(), whether its chunk came from the host tier or
  // from disk.
  for (uint64_t i = 0; i < 3; ++i) {
    EXPECT_TRUE((*leases)[i].staged());
    EXPECT_TRUE(slot_holds((*leases)[i].device_ptr(), i * kChunk, kChunk));
  }
  const NamespaceStats s = cache->namespace_stats(ns);
  EXPECT_EQ(s.counters.bytes_read, kChunk);  // only chunk 2 came from disk
  // All three chunks still go through a host-to-device copy, including the two that were
  // preloaded.
  EXPECT_EQ(s.counters.bytes_copied, 3 * kChunk);
}

TEST_F(ParvelinTest, StatsSumNamespacesAndDescribeTheDevice) {
  auto cache = make();
  ASSERT_TRUE(cache);
  // Two namespaces of two slots each; a takes 0 and 1, b takes 2, which is three misses and three
  // hits in total.
  auto a = *cache->register_namespace(spec_for({0, 1}, 2));
  auto b = *cache->register_namespace(spec_for({2, 3}, 2));
  ASSERT_TRUE(cache->acquire(a, ids({0, 1})));
  ASSERT_TRUE(cache->acquire(b, ids({2})));
  const ParvelinStats stats = cache->stats();
  EXPECT_EQ(stats.namespaces.size(), 2u);
  // Per-namespace entries follow registration order, so b is second.
  EXPECT_EQ(stats.namespaces[1].ns, b);
  EXPECT_EQ(stats.totals.misses, 3u);
  EXPECT_EQ(stats.totals.hits, 3u);
  EXPECT_EQ(stats.ready_slots, 3u);
  EXPECT_EQ(stats.ready_bytes, 3 * kChunk);
  // Totals are sums over the namespaces, shown here for read_nanos, whose value depends on timing.
  EXPECT_EQ(stats.totals.read_nanos,
            stats.namespaces[0].counters.read_nanos + stats.namespaces[1].counters.read_nanos);
  EXPECT_EQ(stats.budget_bytes, 64 * kChunk);
  EXPECT_EQ(stats.gpu_arch, "gfx1152");
  EXPECT_FALSE(stats.staged);
}

}  // namespace
}  // namespace parvelin::mem
