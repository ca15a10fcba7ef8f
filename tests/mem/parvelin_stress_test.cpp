// Many callers acquiring, requesting and dropping leases against few load threads. Built and run
// under ThreadSanitizer by scripts/tsan-stress; the default run keeps it short.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "mem/mem_fixture.h"
#include "mem/parvelin.h"

namespace parvelin::mem {
namespace {

using testing::kChunk;

class ParvelinStress : public testing::DeviceFixture, public ::testing::WithParamInterface<bool> {};

TEST_P(ParvelinStress, LeasedSlotsAlwaysHoldTheirChunksBytes) {
  use_device(/*integrated=*/!GetParam());
  auto created = Parvelin::create(64 * kChunk, 4, Manifest{{path_}}, false, meminfo_);
  ASSERT_TRUE(created) << created.error().message;
  std::shared_ptr<Parvelin> cache = *created;
  NamespaceSpec spec{kChunk, 6 * kChunk, {}};
  for (uint64_t id = 0; id < 16; ++id) spec.locations.push_back({id, 0, id * kChunk});
  const NamespaceId ns = *cache->register_namespace(spec);

  std::atomic<int> wrong_bytes{0}, unexpected_errors{0}, granted{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 8; ++t) {
    callers.emplace_back([&, t] {
      std::mt19937 rng(1234 + t);
      std::vector<Lease> held;
      for (int step = 0; step < 150; ++step) {
        std::vector<uint64_t> ids(1 + rng() % 3);
        for (auto& id : ids) id = rng() % 16;
        switch (rng() % 4) {
          case 0: {
            auto statuses = cache->request(ns, ids);
            if (!statuses && statuses.error().kind != ParvelinErrorKind::NoEvictableSlot) {
              ++unexpected_errors;
            }
            break;
          }
          case 1:
            held.clear();
            break;
          default: {
            auto leases = cache->acquire(ns, ids);
            if (!leases) {
              if (leases.error().kind != ParvelinErrorKind::NoEvictableSlot) ++unexpected_errors;
              break;
            }
            for (Lease& lease : *leases) {
              ++granted;
              if (!slot_holds(lease.device_ptr(), lease.chunk_id() * kChunk, kChunk)) {
                ++wrong_bytes;
              }
              if (held.size() < 2) held.push_back(std::move(lease));
            }
          }
        }
      }
    });
  }
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(wrong_bytes.load(), 0);
  EXPECT_EQ(unexpected_errors.load(), 0);
  EXPECT_GT(granted.load(), 0);
  while (cache->stats().in_flight_loads > 0) std::this_thread::yield();
  const NamespaceStats stats = cache->namespace_stats(ns);
  EXPECT_EQ(stats.active_leases, 0u);
  EXPECT_LE(stats.ready_slots, 6u);
  EXPECT_EQ(stats.counters.hits, stats.counters.demand_leases);
}

INSTANTIATE_TEST_SUITE_P(Modes, ParvelinStress, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "staged" : "unified"; });

}  // namespace
}  // namespace parvelin::mem
