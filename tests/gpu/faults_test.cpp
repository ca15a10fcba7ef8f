// Faulty launches fail loudly instead of hanging or running silently wrong, and the record mode
// captures launch geometry.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "device_buffer.h"
#include "test_kernels.h"

namespace parvelin::gpu::testing {
namespace {

using ::testing::HasSubstr;

// The record-mode tests below switch a mode on and never switch it back; they leave that to the
// emu::reset() that EmulatedDeviceTest runs in SetUp and TearDown.
class FaultsTest : public EmulatedDeviceTest {};

// One refused launch shape: what is a substring the fault message must contain, and grid, block
// and shared_bytes go unchanged to launch_empty.
struct GeometryCase {
  const char* what;
  dim3 grid;
  dim3 block;
  size_t shared_bytes;
};

// Names each parameterized test by its index into the Values list, so the order here must match
// INSTANTIATE_TEST_SUITE_P and each new case needs a name added here too.
std::string geometry_case_name(const ::testing::TestParamInfo<GeometryCase>& info) {
  static const char* const kNames[] = {"EmptyGridX",  "EmptyGridZ",  "EmptyBlock",
                                       "BlockOf1025", "BlockOf2048", "SharedOverLimit"};
  return kNames[info.index];
}

// Adds the case parameter to the resetting fixture; GetParam() returns the GeometryCase for the
// current instance.
class GeometryFaultTest : public FaultsTest, public ::testing::WithParamInterface<GeometryCase> {};

// A bad geometry is reported in two places, the calling thread's last error and the stream's next
// sync, and each place gives it up once it is read.
TEST_P(GeometryFaultTest, LaunchFailsWithInvalidConfigurationUntilReported) {
  const GeometryCase c = GetParam();
  hipStream_t stream = nullptr;
  ASSERT_EQ(hipStreamCreate(&stream), hipSuccess);
  launch_empty(c.grid, c.block, c.shared_bytes, stream);
  // Peek reads the error without clearing it, which is why the following hipGetLastError still
  // returns it.
  EXPECT_EQ(hipPeekAtLastError(), hipErrorInvalidConfiguration);
  EXPECT_EQ(hipGetLastError(), hipErrorInvalidConfiguration);
  EXPECT_EQ(hipGetLastError(), hipSuccess);  // reading clears it
  // The stream holds its own copy of the error, untouched by the thread's last error being cleared
  // just above.
  EXPECT_EQ(hipStreamSynchronize(stream), hipErrorInvalidConfiguration);
  EXPECT_EQ(hipStreamSynchronize(stream), hipSuccess);  // reported once
  EXPECT_THAT(parvelin::emu::last_fault_message(), HasSubstr(c.what));
  EXPECT_EQ(hipStreamDestroy(stream), hipSuccess);
}

// Each case sits one step past a limit that LimitsThemselvesAreAccepted shows is allowed: 1025
// threads, and 32 * 32 * 2 = 2048, against 1024; 65537 shared bytes against 65536; and a zero in
// any grid or block dimension.
INSTANTIATE_TEST_SUITE_P(
    Geometry, GeometryFaultTest,
    ::testing::Values(GeometryCase{"grid (0,1,1) is empty", dim3(0), dim3(64), 0},
                      GeometryCase{"grid (4,1,0) is empty", dim3(4, 1, 0), dim3(64), 0},
                      GeometryCase{"block (0,1,1) is empty", dim3(1), dim3(0), 0},
                      GeometryCase{"1025 threads", dim3(1), dim3(1025), 0},
                      GeometryCase{"2048 threads", dim3(1), dim3(32, 32, 2), 0},
                      GeometryCase{"65537 bytes exceeds 65536", dim3(1), dim3(64), 65537}),
    geometry_case_name);

// The exact limits pass: 1024 threads in x, 16 * 16 * 4 = 1024 spread over three dimensions, and
// 65536 bytes of dynamic shared memory.
TEST_F(FaultsTest, LimitsThemselvesAreAccepted) {
  launch_empty(dim3(2), dim3(1024), 65536, nullptr);
  launch_empty(dim3(1), dim3(16, 16, 4), 0, nullptr);
  EXPECT_EQ(hipGetLastError(), hipSuccess);
  EXPECT_EQ(hipDeviceSynchronize(), hipSuccess);
}

// name labels the SCOPED_TRACE, launch runs one collective that only part of the block reaches or
// that has a bad width, and message must appear in the fault text.
struct DivergenceCase {
  const char* name;
  void (*launch)(int* out, hipStream_t stream);
  const char* message;
};

// Widths 64 and 12 fail with one text because a shuffle width must be a power of two no larger
// than 32; the barrier messages count the threads, so (64, 32) reads 32 of 64.
const DivergenceCase kDivergenceCases[] = {
    {"half the block at a barrier",
     [](int* out, hipStream_t s) { launch_partial_barrier(out, 64, 32, s); },
     "reached by 32 of 64 threads"},
    {"one thread misses the barrier",
     [](int* out, hipStream_t s) { launch_partial_barrier(out, 256, 255, s); },
     "reached by 255 of 256 threads"},
    {"half a wave at a shuffle",
     [](int* out, hipStream_t s) { launch_partial_shuffle(out, 64, 16, s); }, "__shfl_xor at"},
    {"two barriers in one block",
     [](int* out, hipStream_t s) { launch_split_barriers(out, 64, s); },
     "threads wait at different barriers"},
    {"shuffle width above the wave",
     [](int* out, hipStream_t s) { launch_shuffle_width(out, 64, s); },
     "width 64 is not a power of two up to 32"},
    {"shuffle width not a power of two",
     [](int* out, hipStream_t s) { launch_shuffle_width(out, 12, s); },
     "width 12 is not a power of two up to 32"},
};

// Each case gets its own fresh stream, so the error its sync returns belongs to that case alone,
// and every case must leave no fiber stack in use.
TEST_F(FaultsTest, DivergentCollectivesFailTheLaunchAndTheNextSync) {
  DeviceBuffer<int> out(256);
  for (const DivergenceCase& c : kDivergenceCases) {
    SCOPED_TRACE(c.name);
    hipStream_t stream = nullptr;
    ASSERT_EQ(hipStreamCreate(&stream), hipSuccess);
    c.launch(out.get(), stream);
    EXPECT_EQ(hipGetLastError(), hipErrorLaunchFailure);
    EXPECT_EQ(hipStreamSynchronize(stream), hipErrorLaunchFailure);
    EXPECT_THAT(parvelin::emu::last_fault_message(), HasSubstr(c.message));
    EXPECT_EQ(parvelin::emu::fiber_stacks_in_use(), 0u);  // waiting threads were unwound
    EXPECT_EQ(hipStreamDestroy(stream), hipSuccess);
  }
}

// The counterpart of the divergence cases: all 256 threads at the barrier and all 32 lanes at the
// shuffle succeed and leave no fiber stack behind.
TEST_F(FaultsTest, CollectivesReachedByEveryLaneSucceed) {
  DeviceBuffer<int> out(256);
  launch_partial_barrier(out.get(), 256, 256, nullptr);
  launch_partial_shuffle(out.get(), 64, 32, nullptr);
  EXPECT_EQ(hipGetLastError(), hipSuccess);
  EXPECT_EQ(parvelin::emu::fiber_stacks_in_use(), 0u);
  EXPECT_EQ(hipStreamSynchronize(nullptr), hipSuccess);
}

// Fifty failing launches leave one pending error; once it is read and the failed sync has set it
// again, this test reads it once more, so the later launch starts with a clear last error.
TEST_F(FaultsTest, DeviceKeepsWorkingAfterManyFaults) {
  DeviceBuffer<int> out(1024);
  for (int i = 0; i < 50; ++i) launch_partial_barrier(out.get(), 1024, 1000, nullptr);
  EXPECT_EQ(hipGetLastError(), hipErrorLaunchFailure);
  EXPECT_EQ(hipDeviceSynchronize(), hipErrorLaunchFailure);
  EXPECT_EQ(hipGetLastError(), hipErrorLaunchFailure);  // the failed sync set it again
  std::vector<float> in(4 * 1024, 1.0f);
  DeviceBuffer<float> d_in(in);
  DeviceBuffer<float> sums(4);
  // 4 blocks of 1024 ones, so each block sum is 1024.0, the value read back below.
  launch_block_sum(d_in.get(), sums.get(), 4, 1024, nullptr);
  EXPECT_EQ(hipGetLastError(), hipSuccess);
  EXPECT_EQ(sums.read(), std::vector<float>(4, 1024.0f));
}

// Destroyed handles stay refused: launching, syncing or destroying the stream again, and recording
// or destroying the event again, all return hipErrorInvalidResourceHandle; the final
// hipGetLastError drops what these calls left for this thread.
TEST_F(FaultsTest, DestroyedStreamsAndEventsAreRefusedAsHandles) {
  hipStream_t stream = nullptr;
  ASSERT_EQ(hipStreamCreate(&stream), hipSuccess);
  ASSERT_EQ(hipStreamDestroy(stream), hipSuccess);
  launch_empty(dim3(1), dim3(32), 0, stream);
  EXPECT_EQ(hipGetLastError(), hipErrorInvalidResourceHandle);
  EXPECT_EQ(hipStreamSynchronize(stream), hipErrorInvalidResourceHandle);
  EXPECT_EQ(hipStreamDestroy(stream), hipErrorInvalidResourceHandle);
  hipEvent_t event = nullptr;
  ASSERT_EQ(hipEventCreate(&event), hipSuccess);
  ASSERT_EQ(hipEventDestroy(event), hipSuccess);
  EXPECT_EQ(hipEventRecord(event, nullptr), hipErrorInvalidResourceHandle);
  EXPECT_EQ(hipEventDestroy(event), hipErrorInvalidResourceHandle);
  (void)hipGetLastError();
}

// launch_deep_stack is given 48 * 1024, and both output ints must read 48 * 1024 - 1 = 49151.
TEST_F(FaultsTest, LocalArraysTheDeviceCompilerAcceptsFitAGpuThreadsStack) {
  DeviceBuffer<int> out(2);
  launch_deep_stack(out.get(), 48 * 1024, nullptr);
  EXPECT_EQ(hipGetLastError(), hipSuccess);
  EXPECT_EQ(out.read(), (std::vector<int>{48 * 1024 - 1, 48 * 1024 - 1}));
}

// Deeper than any stack a GPU thread gets (the device compiler would refuse it; only unbounded
// recursion gets there on the device).
__global__ void kernel_overflowing_stack(int* out) {
  __syncthreads();
  // volatile makes every store really happen, so the 256 * 1024 ints, 1 MiB with 4-byte ints, are
  // actually written on the GPU thread's stack.
  volatile int local[256 * 1024];
  for (int i = 0; i < 256 * 1024; ++i) local[i] = i;
  out[threadIdx.x] = local[5];
}

// The threadsafe style runs the death test in a fresh run of the test binary rather than forking a
// process that may hold other threads.
TEST_F(FaultsTest, StackOverflowOfAGpuThreadEndsTheProcess) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  EXPECT_DEATH(
      {
        int* out = nullptr;
        (void)hipMalloc(&out, 2 * sizeof(int));
        hipLaunchKernelGGL(kernel_overflowing_stack, dim3(1), dim3(2), 0, nullptr, out);
      },
      "");  // the guard page or the stack canary, whichever the overflow reaches first
}

// An injection without a count fails only the next call, as hipSetDevice shows in runtime_test, so
// the second launch runs its 32 threads and the count becomes 32.
TEST_F(FaultsTest, InjectedLaunchFailureRunsNothing) {
  AtomicTotals zero{};
  DeviceBuffer<AtomicTotals> totals(std::vector<AtomicTotals>{zero});
  parvelin::emu::inject_failure("hipLaunchKernel", hipErrorLaunchOutOfResources);
  launch_atomics(totals.get(), 1, 32, nullptr);
  EXPECT_EQ(hipGetLastError(), hipErrorLaunchOutOfResources);
  EXPECT_EQ(totals.read()[0].count, 0u);
  launch_atomics(totals.get(), 1, 32, nullptr);
  EXPECT_EQ(totals.read()[0].count, 32u);
}

// RecordOnly keeps each launch's geometry but runs nothing, so a 10,000,000-block grid is cheap
// and the atomics count stays 0; template kernels are recorded with their template argument, as in
// kernel_empty_n<4>.
TEST_F(FaultsTest, RecordOnlyCapturesHugeGridsWithoutRunningThem) {
  parvelin::emu::set_record_mode(parvelin::emu::RecordMode::RecordOnly);
  hipStream_t stream = nullptr;
  ASSERT_EQ(hipStreamCreate(&stream), hipSuccess);
  launch_empty(dim3(10'000'000), dim3(256), 4096, stream);
  launch_empty_template(dim3(7, 8, 9), dim3(32, 4), nullptr);
  AtomicTotals zero{};
  DeviceBuffer<AtomicTotals> totals(std::vector<AtomicTotals>{zero});
  launch_atomics(totals.get(), 3, 64, stream);
  EXPECT_EQ(hipGetLastError(), hipSuccess);

  // take_launch_records hands over the records and empties the list, which the second call at the
  // end of the test confirms.
  const std::vector<parvelin::emu::LaunchRecord> records = parvelin::emu::take_launch_records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].kernel, "kernel_empty");
  EXPECT_EQ(records[0].grid.x, 10'000'000u);
  EXPECT_EQ(records[0].block.x, 256u);
  EXPECT_EQ(records[0].dynamic_shared_bytes, 4096u);
  EXPECT_EQ(records[0].stream, stream);
  EXPECT_EQ(records[1].kernel, "kernel_empty_n<4>");
  EXPECT_EQ(records[1].grid.z, 9u);
  EXPECT_EQ(records[1].block.y, 4u);
  EXPECT_EQ(records[1].stream, nullptr);
  EXPECT_EQ(records[2].kernel, "kernel_atomics");
  EXPECT_EQ(totals.read()[0].count, 0u);  // nothing ran
  EXPECT_TRUE(parvelin::emu::take_launch_records().empty());
  EXPECT_EQ(hipStreamDestroy(stream), hipSuccess);
}

// Geometry is checked even when nothing runs, and the refused 2048-thread launch still leaves one
// record.
TEST_F(FaultsTest, RecordOnlyStillChecksGeometry) {
  parvelin::emu::set_record_mode(parvelin::emu::RecordMode::RecordOnly);
  launch_empty(dim3(1), dim3(2048), 0, nullptr);
  EXPECT_EQ(hipGetLastError(), hipErrorInvalidConfiguration);
  EXPECT_EQ(parvelin::emu::take_launch_records().size(), 1u);
}

// RecordAndRun records the launch and also runs it: 5 blocks of 64 threads add 5 * 64 = 320 to the
// count.
TEST_F(FaultsTest, RecordAndRunRecordsAndExecutes) {
  parvelin::emu::set_record_mode(parvelin::emu::RecordMode::RecordAndRun);
  AtomicTotals zero{};
  DeviceBuffer<AtomicTotals> totals(std::vector<AtomicTotals>{zero});
  launch_atomics(totals.get(), 5, 64, nullptr);
  EXPECT_EQ(totals.read()[0].count, 5u * 64u);
  const auto records = parvelin::emu::take_launch_records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].grid.x, 5u);
  EXPECT_EQ(records[0].block.x, 64u);
}

}  // namespace
}  // namespace parvelin::gpu::testing
