// Runtime calls of the emulated device: devices, memory, streams, events, errors and injected
// failures.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "device_buffer.h"
#include "gpu/version.h"
#include "test_kernels.h"

namespace parvelin::gpu::testing {
namespace {

namespace emu = parvelin::emu;

class RuntimeTest : public EmulatedDeviceTest {};

// Checks the device the emulator reports after reset, once through the properties struct and once
// through single attribute queries.
TEST_F(RuntimeTest, DefaultDeviceIsAnIntegratedGfx1152WithWave32) {
  int count = 0;
  ASSERT_EQ(hipGetDeviceCount(&count), hipSuccess);
  EXPECT_EQ(count, 1);
  char name[256];
  ASSERT_EQ(hipDeviceGetName(name, sizeof name, 0), hipSuccess);
  EXPECT_STREQ(name, "AMD Radeon Graphics");
  hipDeviceProp_t properties;
  ASSERT_EQ(hipGetDevicePropertiesR0600(&properties, 0), hipSuccess);
  EXPECT_STREQ(properties.gcnArchName, "gfx1152:emulated");
  EXPECT_EQ(properties.integrated, 1);
  EXPECT_EQ(properties.warpSize, 32);
  EXPECT_EQ(properties.sharedMemPerBlock, 65536u);
  EXPECT_EQ(properties.maxThreadsPerBlock, 1024);
  EXPECT_GT(properties.totalGlobalMem, 0u);
  // Each attribute must agree with the property field read above.
  const std::pair<hipDeviceAttribute_t, int> attributes[] = {
      {hipDeviceAttributeIntegrated, 1},
      {hipDeviceAttributeWarpSize, 32},
      {hipDeviceAttributeMaxSharedMemoryPerBlock, 65536},
      {hipDeviceAttributeMaxThreadsPerBlock, 1024}};
  for (const auto& [attribute, expected] : attributes) {
    int value = -1;
    EXPECT_EQ(hipDeviceGetAttribute(&value, attribute, 0), hipSuccess);
    EXPECT_EQ(value, expected) << "attribute " << attribute;
  }
  // The enums must carry these exact numbers, not only the right names.
  EXPECT_EQ(static_cast<int>(hipDeviceAttributeIntegrated), 16);
  EXPECT_EQ(static_cast<int>(hipDeviceAttributeWarpSize), 87);
}

// device_count 2 makes ordinals 0 and 1 valid and 2 invalid; the settings hold on both ordinals,
// as integrated is read from device 1 and the warp size from device 0.
TEST_F(RuntimeTest, ConfiguredDeviceIsWhatTheRuntimeReports) {
  emu::DeviceConfig config;
  config.name = "Test GPU";
  config.arch = "gfx1100";
  // 3 << 30 is 3,221,225,472 bytes, beyond int's range, so the shift is done in uint64_t.
  config.total_memory_bytes = uint64_t{3} << 30;
  config.integrated = false;
  config.warp_size = 64;
  config.device_count = 2;
  emu::configure_device(config);
  int value = 0;
  EXPECT_EQ(hipDeviceGetAttribute(&value, hipDeviceAttributeIntegrated, 1), hipSuccess);
  EXPECT_EQ(value, 0);
  EXPECT_EQ(hipDeviceGetAttribute(&value, hipDeviceAttributeWarpSize, 0), hipSuccess);
  EXPECT_EQ(value, 64);
  hipDeviceProp_t properties;
  ASSERT_EQ(hipGetDeviceProperties(&properties, 1), hipSuccess);
  EXPECT_STREQ(properties.name, "Test GPU");
  EXPECT_STREQ(properties.gcnArchName, "gfx1100");
  size_t free_bytes = 0, total_bytes = 0;
  ASSERT_EQ(hipMemGetInfo(&free_bytes, &total_bytes), hipSuccess);
  EXPECT_EQ(total_bytes, size_t{3} << 30);
  EXPECT_EQ(hipSetDevice(1), hipSuccess);
  int device = -1;
  EXPECT_EQ(hipGetDevice(&device), hipSuccess);
  EXPECT_EQ(device, 1);
  EXPECT_EQ(hipSetDevice(2), hipErrorInvalidDevice);
  EXPECT_EQ(hipGetDeviceProperties(&properties, 2), hipErrorInvalidDevice);
}

// With zero devices the count call fails yet still writes 0 into count.
TEST_F(RuntimeTest, NoDeviceIsReportedAsSuch) {
  emu::DeviceConfig config;
  config.device_count = 0;
  emu::configure_device(config);
  int count = -1;
  EXPECT_EQ(hipGetDeviceCount(&count), hipErrorNoDevice);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(hipSetDevice(0), hipErrorNoDevice);
}

// A 5-byte buffer holds four characters and the terminator, so the name is cut to "AMD "; filling
// it with 'x' first shows the call writes the terminator itself. A size of 0 is refused.
TEST_F(RuntimeTest, DeviceNameIsTruncatedToTheBuffer) {
  char name[5];
  std::memset(name, 'x', sizeof name);
  ASSERT_EQ(hipDeviceGetName(name, sizeof name, 0), hipSuccess);
  EXPECT_STREQ(name, "AMD ");
  EXPECT_EQ(hipDeviceGetName(name, 0, 0), hipErrorInvalidValue);
}

// Total is 64 MiB; base is what the device already uses before this test allocates, so asking for
// (64 << 20) - base while 10 MiB is held is more than is free, fails, and sets the pointer to
// nullptr.
TEST_F(RuntimeTest, MemoryInfoFollowsAllocationsAndRefusesOversizedOnes) {
  emu::DeviceConfig config;
  config.total_memory_bytes = 64 << 20;
  emu::configure_device(config);
  const uint64_t base = emu::device_bytes_in_use();
  size_t free_before = 0, total = 0;
  ASSERT_EQ(hipMemGetInfo(&free_before, &total), hipSuccess);
  void* block = nullptr;
  ASSERT_EQ(hipMalloc(&block, 10 << 20), hipSuccess);
  // Device allocations come back 256-byte aligned.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 256, 0u);
  size_t free_after = 0;
  ASSERT_EQ(hipMemGetInfo(&free_after, &total), hipSuccess);
  EXPECT_EQ(free_before - free_after, size_t{10} << 20);
  // too_big starts non-null, so the check below shows the failed call wrote nullptr into it.
  void* too_big = reinterpret_cast<void*>(1);
  EXPECT_EQ(hipMalloc(&too_big, (64 << 20) - base), hipErrorOutOfMemory);
  EXPECT_EQ(too_big, nullptr);
  EXPECT_EQ(hipFree(block), hipSuccess);
  EXPECT_EQ(emu::device_bytes_in_use(), base);
  EXPECT_EQ(hipFree(block), hipErrorInvalidValue);  // double free is refused
  EXPECT_EQ(hipFree(nullptr), hipSuccess);
}

// The count sets how many calls fail: hipMalloc twice and, with no count, hipSetDevice once, and
// calls to other functions in between do not use up hipMalloc's count; an injected failure also
// sets the last error, and clear_failures drops an injection that has not yet fired.
TEST_F(RuntimeTest, InjectedFailuresHitTheNamedCallTheGivenNumberOfTimes) {
  emu::inject_failure("hipMalloc", hipErrorOutOfMemory, 2);
  emu::inject_failure("hipSetDevice", hipErrorInvalidDevice);
  void* block = nullptr;
  EXPECT_EQ(hipMalloc(&block, 64), hipErrorOutOfMemory);
  EXPECT_EQ(hipSetDevice(0), hipErrorInvalidDevice);
  EXPECT_EQ(hipSetDevice(0), hipSuccess);
  EXPECT_EQ(hipMalloc(&block, 64), hipErrorOutOfMemory);
  EXPECT_EQ(hipGetLastError(), hipErrorOutOfMemory);
  ASSERT_EQ(hipMalloc(&block, 64), hipSuccess);
  EXPECT_EQ(hipFree(block), hipSuccess);
  emu::inject_failure("hipStreamCreateWithFlags", hipErrorOutOfMemory);
  emu::clear_failures();
  hipStream_t stream = nullptr;
  EXPECT_EQ(hipStreamCreateWithFlags(&stream, hipStreamNonBlocking), hipSuccess);
  EXPECT_EQ(hipStreamDestroy(stream), hipSuccess);
}

// The last error outlives later successful calls, belongs to the thread that made the failing
// call, and is cleared by the first hipGetLastError that returns it.
TEST_F(RuntimeTest, LastErrorIsPerThreadAndStickyUntilRead) {
  EXPECT_EQ(hipSetDevice(7), hipErrorInvalidDevice);
  int count = 0;
  EXPECT_EQ(hipGetDeviceCount(&count), hipSuccess);  // a success does not clear it
  EXPECT_EQ(hipPeekAtLastError(), hipErrorInvalidDevice);
  hipError_t other_thread = hipErrorUnknown;
  std::thread([&] { other_thread = hipGetLastError(); }).join();
  EXPECT_EQ(other_thread, hipSuccess);
  EXPECT_EQ(hipGetLastError(), hipErrorInvalidDevice);
  EXPECT_EQ(hipGetLastError(), hipSuccess);
}

// Pins the numbers of the codes the engine checks and requires a text for each; a code with no
// text, like 12345, gets "unknown error".
TEST_F(RuntimeTest, ErrorTextsAreKnownForTheCodesTheEngineSees) {
  EXPECT_STREQ(hipGetErrorString(hipSuccess), "no error");
  EXPECT_STREQ(hipGetErrorString(hipErrorOutOfMemory), "out of memory");
  EXPECT_STREQ(hipGetErrorName(hipErrorLaunchFailure), "hipErrorLaunchFailure");
  const std::pair<hipError_t, int> codes[] = {{hipErrorInvalidValue, 1},
                                              {hipErrorOutOfMemory, 2},
                                              {hipErrorNotInitialized, 3},
                                              {hipErrorInvalidConfiguration, 9},
                                              {hipErrorNoDevice, 100},
                                              {hipErrorInvalidDevice, 101},
                                              {hipErrorInvalidResourceHandle, 400},
                                              {hipErrorNotReady, 600},
                                              {hipErrorLaunchFailure, 719}};
  for (const auto& [code, value] : codes) {
    EXPECT_EQ(static_cast<int>(code), value);
    EXPECT_STRNE(hipGetErrorString(code), "unknown error") << value;
  }
  EXPECT_STREQ(hipGetErrorString(static_cast<hipError_t>(12345)), "unknown error");
}

// Mapped host memory is page-aligned to 4096 and its device pointer equals the host pointer; plain
// host memory has no device pointer until it is registered, after which any address inside it maps
// to itself. Registering inside an already registered range, or unregistering twice, fails.
TEST_F(RuntimeTest, MappedAndRegisteredHostMemoryIsVisibleToTheDevice) {
  void* pinned = nullptr;
  ASSERT_EQ(hipHostMalloc(&pinned, 10000, hipHostMallocMapped), hipSuccess);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(pinned) % 4096, 0u);
  void* device = nullptr;
  ASSERT_EQ(hipHostGetDevicePointer(&device, pinned, 0), hipSuccess);
  EXPECT_EQ(device, pinned);
  EXPECT_EQ(hipHostFree(pinned), hipSuccess);

  std::vector<char> host(8192);
  EXPECT_EQ(hipHostGetDevicePointer(&device, host.data(), 0), hipErrorInvalidValue);
  ASSERT_EQ(hipHostRegister(host.data(), host.size(), hipHostRegisterDefault), hipSuccess);
  EXPECT_EQ(hipHostRegister(host.data() + 100, 10, hipHostRegisterDefault),
            hipErrorHostMemoryAlreadyRegistered);
  ASSERT_EQ(hipHostGetDevicePointer(&device, host.data() + 64, 0), hipSuccess);
  EXPECT_EQ(device, host.data() + 64);
  EXPECT_EQ(hipHostUnregister(host.data()), hipSuccess);
  EXPECT_EQ(hipHostUnregister(host.data()), hipErrorHostMemoryNotRegistered);
}

TEST_F(RuntimeTest, CopiesAndMemsetsMoveTheBytes) {
  std::vector<int> source(64);
  for (int i = 0; i < 64; ++i) source[i] = i;
  DeviceBuffer<int> a(64), b(64);
  hipStream_t stream = nullptr;
  ASSERT_EQ(hipStreamCreateWithFlags(&stream, hipStreamNonBlocking), hipSuccess);
  ASSERT_EQ(hipMemcpyAsync(a.get(), source.data(), 256, hipMemcpyHostToDevice, stream), hipSuccess);
  source.assign(64, -1);  // an async copy from pageable memory has taken its source already
  ASSERT_EQ(hipMemsetAsync(b.get(), 0, 256, stream), hipSuccess);
  // Rows of 4 ints with pitch 8 ints: copy the first half of each row.
  ASSERT_EQ(hipMemcpy2DAsync(b.get(), 32, a.get(), 32, 16, 8, hipMemcpyDeviceToDevice, stream),
            hipSuccess);
  ASSERT_EQ(hipStreamSynchronize(stream), hipSuccess);
  const std::vector<int> copied = b.read();
  // The 2D copy took 16 bytes, 4 ints, from each 32-byte row of 8 ints, over 8 rows: columns 0 to
  // 3 hold i and columns 4 to 7 keep the memset zeros, so index 12, row 1 column 4, reads 0.
  for (int i = 0; i < 64; ++i) EXPECT_EQ(copied[i], i % 8 < 4 ? i : 0) << i;
  // A kind value outside the hipMemcpyKind enum is refused.
  EXPECT_EQ(hipMemcpy(a.get(), b.get(), 4, static_cast<hipMemcpyKind>(9)),
            hipErrorInvalidMemcpyDirection);
  // A destination pitch of 8 bytes is smaller than the 16-byte width, which is refused.
  EXPECT_EQ(hipMemcpy2D(b.get(), 8, a.get(), 32, 16, 2, hipMemcpyDeviceToDevice),
            hipErrorInvalidPitchValue);
  EXPECT_EQ(hipMemcpy(nullptr, b.get(), 4, hipMemcpyDefault), hipErrorInvalidValue);
  EXPECT_EQ(hipStreamDestroy(stream), hipSuccess);
}

// Asking before anything is recorded gives hipErrorNotReady; after that, start to stop around a
// 64-block sum must be positive, stop to start must be exactly its negative, and an event made
// with hipEventDisableTiming cannot be timed.
TEST_F(RuntimeTest, EventsGiveElapsedTimeBetweenRecords) {
  hipEvent_t start = nullptr, stop = nullptr, untimed = nullptr;
  ASSERT_EQ(hipEventCreate(&start), hipSuccess);
  ASSERT_EQ(hipEventCreateWithFlags(&stop, hipEventDefault), hipSuccess);
  ASSERT_EQ(hipEventCreateWithFlags(&untimed, hipEventDisableTiming), hipSuccess);
  float ms = -1;
  EXPECT_EQ(hipEventElapsedTime(&ms, start, stop), hipErrorNotReady);  // nothing recorded
  hipStream_t stream = nullptr;
  ASSERT_EQ(hipStreamCreate(&stream), hipSuccess);
  ASSERT_EQ(hipEventRecord(start, stream), hipSuccess);
  std::vector<float> in(64 * 1024, 1.0f);
  DeviceBuffer<float> d_in(in);
  DeviceBuffer<float> sums(64);
  launch_block_sum(d_in.get(), sums.get(), 64, 1024, stream);
  ASSERT_EQ(hipEventRecord(stop, stream), hipSuccess);
  // The null stream waits on stop, and hipEventSynchronize blocks the host until stop has
  // completed, so the elapsed time can be read.
  ASSERT_EQ(hipStreamWaitEvent(nullptr, stop, 0), hipSuccess);
  ASSERT_EQ(hipEventSynchronize(stop), hipSuccess);
  ASSERT_EQ(hipEventElapsedTime(&ms, start, stop), hipSuccess);
  EXPECT_GT(ms, 0.0f);
  float backwards = 0;
  ASSERT_EQ(hipEventElapsedTime(&backwards, stop, start), hipSuccess);
  EXPECT_EQ(backwards, -ms);
  ASSERT_EQ(hipEventRecord(untimed, stream), hipSuccess);
  EXPECT_EQ(hipEventElapsedTime(&ms, start, untimed), hipErrorInvalidResourceHandle);
  for (hipEvent_t e : {start, stop, untimed}) EXPECT_EQ(hipEventDestroy(e), hipSuccess);
  EXPECT_EQ(hipStreamDestroy(stream), hipSuccess);
}

// The number packs major * 10000000 + minor * 100000 + patch; for instance 10203004 would read as
// 1.2.3004.
TEST_F(RuntimeTest, VersionTextMatchesTheVersionNumber) {
  int version = 0;
  ASSERT_EQ(hipRuntimeGetVersion(&version), hipSuccess);
  EXPECT_EQ(version, HIP_VERSION);
  EXPECT_EQ(parvelin::gpu::hip_version_text(), std::to_string(version / 10000000) + "." +
                                                   std::to_string(version / 100000 % 100) + "." +
                                                   std::to_string(version % 100000));
}

}  // namespace
}  // namespace parvelin::gpu::testing
