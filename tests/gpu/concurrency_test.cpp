// Many host threads use the device at once, as the kernel catalog and the cache's load threads
// do: results stay correct and nothing deadlocks.
#include <gtest/gtest.h>

#include <atomic>
#include <numeric>
#include <thread>
#include <vector>

#include "device_buffer.h"
#include "test_kernels.h"

namespace parvelin::gpu::testing {
namespace {

class ConcurrencyTest : public EmulatedDeviceTest {};

// Host threads that use the device at once. The thread sanitizer counts every GPU-thread fiber as
// a thread and stops the process past 8128 of them, so under it six host threads (each with up to
// a block of 1024 waiting at a barrier) take the place of sixteen.
#ifdef __SANITIZE_THREAD__
constexpr int kHostThreads = 6;
#else
constexpr int kHostThreads = 16;
#endif

// One thread's share of work: allocate, copy, reduce, check; returns the number of mismatches.
int reduce_rounds(hipStream_t stream, int seed, int rounds) {
  int mismatches = 0;
  for (int round = 0; round < rounds; ++round) {
    const int blocks = 1 + (seed + round) % 5;
    const int threads = 64 << ((seed + round) % 4);
    std::vector<float> in(static_cast<size_t>(blocks) * threads);
    for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>((i + seed) % 9);
    float* d_in = nullptr;
    float* d_out = nullptr;
    if (hipMalloc(&d_in, in.size() * sizeof(float)) != hipSuccess ||
        hipMalloc(&d_out, blocks * sizeof(float)) != hipSuccess) {
      return -1;
    }
    std::vector<float> out(blocks);
    hipMemcpyAsync(d_in, in.data(), in.size() * sizeof(float), hipMemcpyHostToDevice, stream);
    launch_block_sum(d_in, d_out, blocks, threads, stream);
    hipMemcpyAsync(out.data(), d_out, blocks * sizeof(float), hipMemcpyDeviceToHost, stream);
    if (hipStreamSynchronize(stream) != hipSuccess || hipGetLastError() != hipSuccess) ++mismatches;
    for (int b = 0; b < blocks; ++b) {
      const float expected =
          std::accumulate(in.begin() + b * threads, in.begin() + (b + 1) * threads, 0.0f);
      if (out[b] != expected) ++mismatches;
    }
    hipFree(d_in);
    hipFree(d_out);
  }
  return mismatches;
}

TEST_F(ConcurrencyTest, ManyThreadsWithOwnStreamsAndTheNullStream) {
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kHostThreads; ++t) {
    threads.emplace_back([t, &mismatches] {
      hipStream_t stream = nullptr;  // odd threads share the null stream
      if (t % 2 == 0 && hipStreamCreateWithFlags(&stream, hipStreamNonBlocking) != hipSuccess) {
        mismatches += 1000;
        return;
      }
      mismatches += reduce_rounds(stream, t, 20);
      if (stream != nullptr) hipStreamDestroy(stream);
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
}

TEST_F(ConcurrencyTest, ConcurrentAtomicsOnOneCounterFromManyLaunches) {
  AtomicTotals zero{0, 0.0f, -1, 1 << 30, 0, 0, 0};
  DeviceBuffer<AtomicTotals> totals(std::vector<AtomicTotals>{zero});
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) launch_atomics(totals.get(), 8, 64, nullptr);
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(totals.read()[0].count, 16u * 10u * 8u * 64u);
}

TEST_F(ConcurrencyTest, FaultsOfOneThreadDoNotLeakIntoAnother) {
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kHostThreads; ++t) {
    threads.emplace_back([t, &wrong] {
      hipStream_t stream = nullptr;
      if (hipStreamCreate(&stream) != hipSuccess) {
        ++wrong;
        return;
      }
      int* out = nullptr;
      if (hipMalloc(&out, 1024 * sizeof(int)) != hipSuccess) {
        ++wrong;
        return;
      }
      for (int round = 0; round < 10; ++round) {
        const bool faulty = (t + round) % 2 == 0;
        launch_partial_barrier(out, 1024, faulty ? 1000 : 1024, stream);
        const hipError_t expected = faulty ? hipErrorLaunchFailure : hipSuccess;
        if (hipGetLastError() != expected) ++wrong;
        if (hipStreamSynchronize(stream) != expected) ++wrong;
        (void)hipGetLastError();
      }
      hipFree(out);
      hipStreamDestroy(stream);
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(parvelin::emu::fiber_stacks_in_use(), 0u);
}

}  // namespace
}  // namespace parvelin::gpu::testing
