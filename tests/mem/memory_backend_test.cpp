/*
 * Tests MemoryBackend on an emulated HIP device, using the pattern-byte file, meminfo file and
 * device switch from DeviceFixture. init chooses between two modes from the device and the force
 * flag. In unified mode, on an integrated device, slots are host memory the GPU can address, so
 * loads need no copy. In staged mode, slots are device memory, each worker has a stream, and a
 * host tier is sized from meminfo. allocate_namespace_slots must run before any load into a slot.
 * The load calls report LoadFigures or an error. The tests check that bytes land in slots and that
 * tier entries replace disk reads. They also check that workers pipeline reads, give up their
 * context to a waiter, and report HIP failures with the call name and code.
 */
#include "mem/memory_backend.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <optional>
#include <thread>

#include "mem/mem_fixture.h"

namespace parvelin::mem {
namespace {

using testing::kChunk;

constexpr uint64_t kGiB = uint64_t{1} << 30;

class MemoryBackendTest : public testing::DeviceFixture {
 protected:
  // make uses EXPECT rather than ASSERT so that it can still return nullptr. Each caller then
  // asserts on the result.
  std::unique_ptr<MemoryBackend> make(uint64_t workers, bool force_staged) {
    auto backend = MemoryBackend::init(workers, force_staged, meminfo_);
    EXPECT_TRUE(backend) << backend.error().message;
    return backend ? std::move(*backend) : nullptr;
  }
  io::BackingFilePtr file() { return *io::open_backing_file(path_, bytes_.size(), true); }
};

TEST(SlotGeometry, SlotsArePageMultiplesGroupedUpToEightGiB) {
  // A slot's size is the chunk size rounded up to 4096: 4097 gives 8192 and 1 gives 4096. A group
  // holds as many slots as fit in 8 GiB, and at least one: 8 GiB / 3 GiB gives 2, 9 GiB gives 1,
  // and 8 GiB / 4096 gives 2^21.
  EXPECT_EQ(slot_bytes_for(4097), 8192u);
  EXPECT_EQ(slot_bytes_for(8192), 8192u);
  EXPECT_EQ(slot_bytes_for(1), 4096u);
  EXPECT_EQ(slots_per_group(3 * kGiB), 2u);
  EXPECT_EQ(slots_per_group(9 * kGiB), 1u);
  EXPECT_EQ(slots_per_group(4096), uint64_t{1} << 21);
}

TEST_F(MemoryBackendTest, IntegratedDeviceRunsUnifiedWithoutCopiesOrTier) {
  use_device(true);
  auto backend = make(2, false);
  ASSERT_TRUE(backend);
  EXPECT_FALSE(backend->staged());
  EXPECT_EQ(backend->host_tier(), nullptr);
  EXPECT_FALSE(backend->worker_has_stream(0));
  EXPECT_EQ(backend->device_info().gpu_arch, "gfx1152");
  EXPECT_EQ(backend->device_info().device_name, emu::DeviceConfig{}.name);

  auto base = backend->allocate_namespace_slots(3, kChunk);
  ASSERT_TRUE(base);
  EXPECT_EQ(*base, 0u);
  // There is a single group, and false marks it as not device memory, as fits unified mode.
  EXPECT_EQ(backend->slot_group_kinds(), std::vector<bool>{false});
  auto f = file();
  // In unified mode the read lands directly in slot memory the GPU sees, so both the copied bytes
  // and the copy time are zero. host_ptr shows the same bytes.
  auto figures = backend->load_chunk_into_slot(1, 2, 0, *f, 3 * kChunk, kChunk);
  ASSERT_TRUE(figures) << figures.error().message;
  EXPECT_EQ(figures->bytes_read, kChunk);
  EXPECT_EQ(figures->bytes_copied, 0u);
  EXPECT_EQ(figures->copy_time.count(), 0);
  EXPECT_TRUE(slot_holds(backend->slot_device_pointer(2), 3 * kChunk, kChunk));
  const SlotEntry entry = backend->slot_entry(2);
  EXPECT_EQ(std::memcmp(entry.host_ptr, bytes_.data() + 3 * kChunk, kChunk), 0);
}

TEST_F(MemoryBackendTest, DiscreteDeviceStagesCopiesOnEachWorkersStream) {
  use_device(false);
  auto backend = make(3, false);
  ASSERT_TRUE(backend);
  EXPECT_TRUE(backend->staged());
  ASSERT_EQ(backend->worker_count(), 3u);
  for (size_t w = 0; w < 3; ++w) EXPECT_TRUE(backend->worker_has_stream(w));
  ASSERT_NE(backend->host_tier(), nullptr);
  // The fixture's 100 GiB meminfo gives a 92 GiB tier.
  EXPECT_EQ(backend->host_tier()->capacity(), 92 * kGiB);

  auto base = backend->allocate_namespace_slots(2, 4097);
  ASSERT_TRUE(base);
  // A 4097-byte chunk gets an 8192-byte slot. Staged slots have no host pointer.
  EXPECT_EQ(backend->slot_entry(1).bytes, 8192u);
  EXPECT_EQ(backend->slot_entry(1).host_ptr, nullptr);
  EXPECT_EQ(backend->slot_group_kinds(), std::vector<bool>{true});
  auto f = file();
  // Only the chunk's 4097 bytes are read and copied, not the whole 8192-byte slot.
  auto figures = backend->load_chunk_into_slot(7, 1, 0, *f, 5 * kChunk, 4097);
  ASSERT_TRUE(figures) << figures.error().message;
  EXPECT_EQ(figures->bytes_read, 4097u);
  EXPECT_EQ(figures->bytes_copied, 4097u);
  EXPECT_TRUE(slot_holds(backend->slot_device_pointer(1), 5 * kChunk, 4097));
}

TEST_F(MemoryBackendTest, ForcedStagingOnIntegratedDeviceUsesDeviceMemory) {
  use_device(true);
  auto backend = make(0, true);
  ASSERT_TRUE(backend);
  EXPECT_TRUE(backend->staged());
  // Even zero workers get one context, with its own stream.
  EXPECT_EQ(backend->worker_count(), 1u);  // zero workers still get one context
  EXPECT_TRUE(backend->worker_has_stream(0));
  ASSERT_TRUE(backend->allocate_namespace_slots(1, kChunk));
  EXPECT_EQ(backend->slot_group_kinds(), std::vector<bool>{true});
}

TEST_F(MemoryBackendTest, ChunkPreloadedIntoHostTierLoadsWithoutDiskRead) {
  use_device(false);
  auto backend = make(2, false);
  ASSERT_TRUE(backend);
  ASSERT_TRUE(backend->allocate_namespace_slots(1, kChunk));
  auto f = file();
  auto fill = backend->load_host_tier_entry(0, 0, *f, 2 * kChunk, kChunk);
  ASSERT_TRUE(fill) << fill.error().message;
  EXPECT_EQ(fill->bytes_read, kChunk);
  // A second fill of the same range, from another worker, reads nothing and leaves used()
  // unchanged, so each range is stored once.
  auto again = backend->load_host_tier_entry(1, 0, *f, 2 * kChunk, kChunk);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->bytes_read, 0u);
  EXPECT_EQ(backend->host_tier()->used(), kChunk);

  // With the file emptied, the load below can only succeed by taking the chunk from the tier.
  std::filesystem::resize_file(path_, 0);  // a disk read now would fail
  auto figures = backend->load_chunk_into_slot(0, 0, 0, *f, 2 * kChunk, kChunk);
  ASSERT_TRUE(figures) << figures.error().message;
  EXPECT_EQ(figures->bytes_read, 0u);
  EXPECT_EQ(figures->bytes_copied, kChunk);
  EXPECT_TRUE(slot_holds(backend->slot_device_pointer(0), 2 * kChunk, kChunk));
}

TEST_F(MemoryBackendTest, HostTierFillFailuresLeaveNoEntryAndReturnTheirBytes) {
  use_device(false);
  // 8388624 kB is 8388608 kB (the 8 GiB reserve) plus 16 kB, which gives a 16384-byte tier.
  write_text(meminfo_, "MemAvailable: 8388624 kB\n");  // 16 KiB over the reserve
  auto backend = make(1, false);
  ASSERT_TRUE(backend);
  HostTier* tier = backend->host_tier();
  ASSERT_NE(tier, nullptr);
  EXPECT_EQ(tier->capacity(), 16384u);
  auto f = file();
  ASSERT_TRUE(backend->load_host_tier_entry(0, 0, *f, 0, kChunk));

  // The tier already holds 8192 bytes, so a 16384-byte chunk no longer fits. The rejected fill
  // leaves used() unchanged.
  auto too_big = backend->load_host_tier_entry(0, 0, *f, kChunk, 2 * kChunk);
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().message,
            "allocation failure: host tier capacity 16384 bytes cannot fit preloaded chunk of "
            "16384 bytes");
  EXPECT_EQ(tier->used(), kChunk);

  // A file of 16383 bytes ends one byte before the range [8192, 16384) does. The failed read adds
  // no entry and keeps used() at one chunk.
  std::filesystem::resize_file(path_, 2 * kChunk - 1);  // the next range now ends past EOF
  auto failed = backend->load_host_tier_entry(0, 0, *f, kChunk, kChunk);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, ParvelinErrorKind::Io);
  EXPECT_EQ(tier->used(), kChunk);
  EXPECT_EQ(tier->ready_entries(), 1u);
  EXPECT_EQ(tier->lookup(HostTierKey{0, kChunk, kChunk}), nullptr);
}

TEST_F(MemoryBackendTest, ConcurrentFillsOfOneRangeReadItOnce) {
  use_device(false);
  auto backend = make(4, false);
  ASSERT_TRUE(backend);
  auto f = file();
  std::vector<uint64_t> read(4, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // A failed fill records 999, which would break the sum checked below. Every thread must
      // therefore succeed, and exactly one of them reads from disk.
      auto fill = backend->load_host_tier_entry(t, 0, *f, 4 * kChunk, kChunk);
      read[t] = fill ? fill->bytes_read : 999;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(read[0] + read[1] + read[2] + read[3], kChunk);
  EXPECT_EQ(backend->host_tier()->used(), kChunk);
}

TEST_F(MemoryBackendTest, LoadArgumentsAreChecked) {
  use_device(true);
  auto backend = make(1, false);
  ASSERT_TRUE(backend);
  ASSERT_TRUE(backend->allocate_namespace_slots(1, kChunk));
  auto f = file();
  // The backend has one slot, so index 1 is out of range. The third call's range starts at 131071
  // in a 131072-byte file, so its 2 bytes end one past the end.
  EXPECT_EQ(backend->load_chunk_into_slot(0, 1, 0, *f, 0, kChunk).error().message,
            "invalid config: slot 1 is out of range");
  EXPECT_EQ(backend->load_chunk_into_slot(0, 0, 0, *f, 0, kChunk + 1).error().message,
            "invalid config: chunk_size 8193 exceeds slot capacity 8192");
  EXPECT_EQ(backend->load_chunk_into_slot(0, 0, 0, *f, 16 * kChunk - 1, 2).error().message,
            "I/O error for : chunk range [131071, +2) past end of backing file");
  EXPECT_EQ(backend->allocate_namespace_slots(0, kChunk).error().message,
            "invalid config: namespace budget must provide at least one slot");
  // In unified mode there is no tier to fill, so the call succeeds and reads 0 bytes.
  EXPECT_EQ(backend->load_host_tier_entry(0, 0, *f, 0, kChunk)->bytes_read, 0u);  // unified
}

// A worker takes further loads while its ring has room: several reads are in flight at once,
// each load is reported once, with its chunk in its slot or its own error, in either mode.
class PipelinedLoads : public MemoryBackendTest, public ::testing::WithParamInterface<bool> {};

TEST_P(PipelinedLoads, EveryLoadIsReportedOnceWithItsChunkOrItsError) {
  const bool staged = GetParam();
  use_device(!staged);
  auto backend = make(1, false);
  ASSERT_TRUE(backend);
  ASSERT_EQ(backend->staged(), staged);
  constexpr uint64_t kSlots = 12;
  ASSERT_TRUE(backend->allocate_namespace_slots(kSlots, kChunk));
  auto f = file();
  // Staged: slot 7's chunk comes from the host tier, not the disk (no other slot reads it).
  constexpr uint64_t kTiered = 1;
  if (staged) {
    ASSERT_TRUE(backend->load_host_tier_entry(0, 0, *f, kTiered * kChunk, kChunk));
  }
  // Slots 0 to 11 map to chunks 0, 5, 10, 15, 4, 9, 14, (3), 8, 13, 2 and 7. Slot 7 takes chunk 1
  // instead, and no other slot maps to 1, so slot 7's load can only come from the tier in staged
  // mode.
  auto chunk_of = [](uint64_t slot) { return slot == 7 ? kTiered : slot * 5 % 16; };
  const uint64_t kBadToken = 99;

  std::vector<ChunkLoad> loads;
  for (uint64_t slot = 0; slot < kSlots; ++slot) {
    loads.push_back(ChunkLoad{slot, slot, 0, f.get(), chunk_of(slot) * kChunk, kChunk});
    if (slot == 5) loads.push_back(ChunkLoad{kBadToken, 0, 0, f.get(), 16 * kChunk - 1, 2});
  }
  size_t given = 0;
  size_t finished = 0;
  size_t most_in_flight = 0;
  std::map<uint64_t, int> reports;
  backend->load_chunks(
      0,
      [&]() -> std::optional<ChunkLoad> {
        if (given == loads.size()) return std::nullopt;
        most_in_flight = std::max(most_in_flight, given - finished + 1);
        return loads[given++];
      },
      [&](uint64_t token, ParvelinResult<LoadFigures> outcome) {
        ++finished;
        ++reports[token];
        if (token == kBadToken) {
          ASSERT_FALSE(outcome);
          EXPECT_EQ(outcome.error().kind, ParvelinErrorKind::Io);
          return;
        }
        ASSERT_TRUE(outcome) << "slot " << token << ": " << outcome.error().message;
        const bool from_tier = staged && token == 7;
        EXPECT_EQ(outcome->bytes_read, from_tier ? 0u : kChunk) << "slot " << token;
        EXPECT_EQ(outcome->bytes_copied, staged ? kChunk : 0u) << "slot " << token;
      });
  EXPECT_EQ(reports.size(), loads.size());
  for (const auto& [token, count] : reports) EXPECT_EQ(count, 1) << "token " << token;
  for (uint64_t slot = 0; slot < kSlots; ++slot) {
    EXPECT_TRUE(slot_holds(backend->slot_device_pointer(slot), chunk_of(slot) * kChunk, kChunk))
        << "slot " << slot;
  }
  EXPECT_GT(most_in_flight, 2u) << "the worker never had more than one read in flight";
}

INSTANTIATE_TEST_SUITE_P(Modes, PipelinedLoads, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "staged" : "unified"; });

// While a worker streams loads without end, a thread that wants the worker's context (a host-tier
// fill, hold_worker) gets its turn once the reads in flight are in.
TEST_F(MemoryBackendTest, AWorkerStreamingLoadsLetsAWaiterHaveItsTurn) {
  use_device(true);
  auto backend = make(1, false);
  ASSERT_TRUE(backend);
  ASSERT_TRUE(backend->allocate_namespace_slots(4, kChunk));
  auto f = file();
  constexpr uint64_t kCap = 200000;
  uint64_t given = 0;
  std::atomic<bool> got_turn{false};
  std::thread waiter;
  backend->load_chunks(
      0,
      [&]() -> std::optional<ChunkLoad> {
        if (given == kCap) return std::nullopt;
        const uint64_t n = given++;
        return ChunkLoad{n, n % 4, 0, f.get(), n % 16 * kChunk, kChunk};
      },
      [&](uint64_t token, ParvelinResult<LoadFigures> outcome) {
        EXPECT_TRUE(outcome);
        if (token == 3) {
          // The waiter starts during load_chunks and blocks in hold_worker until the worker lets
          // go. It is joined only after load_chunks returns.
          waiter = std::thread([&] {
            auto held = backend->hold_worker(0);
            got_turn = true;
          });
        }
      });
  waiter.join();
  EXPECT_TRUE(got_turn);
  EXPECT_LT(given, kCap) << "the worker kept its context until it ran out of loads";
}

TEST_F(MemoryBackendTest, StagedBackendWithoutTierRefusesHostFills) {
  use_device(false);
  // 1024 kB is far below the 8 GiB reserve, so the staged backend has no tier and refuses fills.
  write_text(meminfo_, "MemAvailable: 1024 kB\n");
  auto backend = make(1, false);
  ASSERT_TRUE(backend);
  EXPECT_EQ(backend->host_tier(), nullptr);
  auto f = file();
  EXPECT_EQ(backend->load_host_tier_entry(0, 0, *f, 0, kChunk).error().message,
            "invalid config: host RAM source tier is unavailable for staged backend");
}

// call names the HIP function made to fail, integrated chooses the device kind, and at_init
// chooses between failing init and failing a later slot allocation.
struct HipFailureCase {
  const char* call;
  bool integrated;
  bool at_init;
};

class MemoryBackendHipFailure : public MemoryBackendTest,
                                public ::testing::WithParamInterface<HipFailureCase> {};

TEST_P(MemoryBackendHipFailure, SurfacesTheCallNameCodeAndText) {
  const HipFailureCase& c = GetParam();
  use_device(c.integrated);
  std::unique_ptr<MemoryBackend> backend;
  if (!c.at_init) {
    backend = make(2, false);
    ASSERT_TRUE(backend);
  }
  emu::inject_failure(c.call, hipErrorOutOfMemory, 1);
  // Code 2 is the numeric value of hipErrorOutOfMemory, and the text comes from hipGetErrorString.
  const std::string expected = std::string("HIP ") + c.call +
                               " failed with code 2: " + hipGetErrorString(hipErrorOutOfMemory);
  if (c.at_init) {
    auto failed = MemoryBackend::init(2, false, meminfo_);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, expected);
    EXPECT_EQ(failed.error().hip_code, 2);
    return;
  }
  auto failed = backend->allocate_namespace_slots(1, kChunk);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, ParvelinErrorKind::Hip);
  EXPECT_EQ(failed.error().message, expected);
  // The retry succeeds with base 0, so the failed allocation recorded no slots.
  auto retry = backend->allocate_namespace_slots(1, kChunk);  // nothing half-made remains
  ASSERT_TRUE(retry);
  EXPECT_EQ(*retry, 0u);
}

// hipMalloc is the discrete case, and the host allocation and device-pointer calls are integrated
// cases. The last three fail during init.
INSTANTIATE_TEST_SUITE_P(Calls, MemoryBackendHipFailure,
                         ::testing::Values(HipFailureCase{"hipMalloc", false, false},
                                           HipFailureCase{"hipHostMalloc", true, false},
                                           HipFailureCase{"hipHostGetDevicePointer", true, false},
                                           HipFailureCase{"hipStreamCreateWithFlags", false, true},
                                           HipFailureCase{"hipSetDevice", true, true},
                                           HipFailureCase{"hipDeviceGetName", true, true}),
                         [](const auto& info) { return std::string(info.param.call); });

// With zero devices, init fails at hipGetDeviceCount with code 100, the hipErrorNoDevice value.
TEST_F(MemoryBackendTest, NoDeviceFailsWithTheCountQuery) {
  emu::DeviceConfig config;
  config.device_count = 0;
  emu::configure_device(config);
  auto failed = MemoryBackend::init(1, false, meminfo_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, std::string("HIP hipGetDeviceCount failed with code 100: ") +
                                        hipGetErrorString(hipErrorNoDevice));
}

}  // namespace
}  // namespace parvelin::mem
