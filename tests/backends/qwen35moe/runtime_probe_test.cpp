/*
 * Tests q35_gpu_probe and its wrapper qwen_runtime_probe against the emulated HIP runtime. Each
 * test resets the emulator, configures a single 24 GiB device, fills the record with 0xab bytes
 * and the message buffer with 'x' characters, so any stray write shows up. On success the probe
 * fills the RuntimeInfo record and empties the message. On each failure the tests check that it
 * returns -1, writes a message cut to the caller's buffer and leaves the record byte for byte as
 * it was. qwen_runtime_probe turns such failures into an error whose message carries a fixed
 * prefix.
 */
#include "backends/qwen35moe/runtime_probe.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "gpu/emu/control.h"
#include "gpu/hip.h"

namespace parvelin::qwen35moe {
namespace {

class QwenDeviceProbe : public ::testing::Test {
 protected:
  void SetUp() override {
    emu::reset();
    config_.name = "Test iGPU";
    config_.arch = "gfx1152";
    config_.total_memory_bytes = uint64_t{24} << 30;
    config_.device_count = 1;
    emu::configure_device(config_);
    std::memset(&info_, 0xab, sizeof info_);
    // struct_size is set after the fill because the probe accepts only a record whose size field
    // matches.
    info_.struct_size = sizeof(RuntimeInfo);
    std::memset(error_, 'x', sizeof error_);
  }
  void TearDown() override { emu::reset(); }

  // Stores the new config as well, so later copies in a test start from what was last configured.
  void configure(const emu::DeviceConfig& config) { emu::configure_device(config_ = config); }
  int32_t probe(int32_t device) { return q35_gpu_probe(device, &info_, error_, sizeof error_); }
  // The record must stay exactly as the caller left it.
  void expect_untouched(const RuntimeInfo& before) {
    EXPECT_EQ(std::memcmp(&info_, &before, sizeof before), 0);
  }

  emu::DeviceConfig config_;
  RuntimeInfo info_;
  char error_[64];
};

TEST_F(QwenDeviceProbe, FillsTheRecordAndClearsTheMessage) {
  ASSERT_EQ(probe(0), 0);
  // 184 is the exact size the probe accepts; the next test refuses 183 and 185.
  EXPECT_EQ(info_.struct_size, 184u);
  EXPECT_EQ(info_.device_count, 1);
  EXPECT_EQ(info_.device_index, 0);
  int version = 0;
  ASSERT_EQ(hipRuntimeGetVersion(&version), hipSuccess);
  EXPECT_EQ(info_.runtime_version, version);
  EXPECT_EQ(info_.total_global_mem, uint64_t{24} << 30);
  EXPECT_STREQ(info_.device_name, "Test iGPU");
  EXPECT_STREQ(info_.gpu_arch, "gfx1152");
  EXPECT_STREQ(error_, "");
}

TEST_F(QwenDeviceProbe, RefusesARecordOfAnotherSizeWithoutWritingIt) {
  for (uint32_t size : {183u, 185u, 0u}) {
    info_.struct_size = size;
    const RuntimeInfo before = info_;
    EXPECT_EQ(probe(0), -1);
    EXPECT_STREQ(error_, "invalid runtime-info structure");
    expect_untouched(before);
  }
  // A null record is refused with the same message as a wrong size.
  EXPECT_EQ(q35_gpu_probe(0, nullptr, error_, sizeof error_), -1);
  EXPECT_STREQ(error_, "invalid runtime-info structure");
}

TEST_F(QwenDeviceProbe, DeviceIndexMustBeBelowTheDeviceCount) {
  const RuntimeInfo before = info_;
  // With one device, valid indices are only 0; both 1 and -1 fall outside.
  for (int32_t device : {1, -1}) {
    EXPECT_EQ(probe(device), -1);
    EXPECT_STREQ(error_, "selected HIP device is out of range");
    expect_untouched(before);
  }
  emu::DeviceConfig two = config_;
  two.device_count = 2;
  configure(two);
  ASSERT_EQ(probe(1), 0);
  EXPECT_EQ(info_.device_count, 2);
  EXPECT_EQ(info_.device_index, 1);
}

TEST_F(QwenDeviceProbe, LeavesTheCurrentDeviceAlone) {
  emu::DeviceConfig two = config_;
  two.device_count = 2;
  configure(two);
  // Device 1 is made current first; afterwards hipGetDevice must still report 1 even though device
  // 0 was probed.
  ASSERT_EQ(hipSetDevice(1), hipSuccess);
  ASSERT_EQ(probe(0), 0);
  int current = -1;
  ASSERT_EQ(hipGetDevice(&current), hipSuccess);
  EXPECT_EQ(current, 1);
}

TEST_F(QwenDeviceProbe, RuntimeFailuresReportTheRuntimeErrorString) {
  const char* calls[] = {"hipGetDeviceCount", "hipGetDeviceProperties", "hipRuntimeGetVersion",
                         "hipDeviceTotalMem"};
  for (const char* call : calls) {
    SCOPED_TRACE(call);
    // Only one runtime call fails per round; clear_failures runs before the next round, and the
    // message is the runtime's own string for the injected code.
    emu::inject_failure(call, hipErrorNotInitialized);
    const RuntimeInfo before = info_;
    EXPECT_EQ(probe(0), -1);
    EXPECT_STREQ(error_, hipGetErrorString(hipErrorNotInitialized));
    expect_untouched(before);
    emu::clear_failures();
  }
  // With no devices at all the message is the no-device string, not the out-of-range text.
  emu::DeviceConfig none = config_;
  none.device_count = 0;
  configure(none);
  EXPECT_EQ(probe(0), -1);
  EXPECT_STREQ(error_, hipGetErrorString(hipErrorNoDevice));
}

TEST_F(QwenDeviceProbe, MessagesRespectTheCallersBuffer) {
  info_.struct_size = 0;
  char small[8];
  std::memset(small, 'x', sizeof small);
  EXPECT_EQ(q35_gpu_probe(0, &info_, small, sizeof small), -1);
  // An 8-byte buffer keeps the first 7 characters of "invalid runtime-info structure" plus a
  // terminator.
  EXPECT_STREQ(small, "invalid");

  char untouched[4] = {'x', 'x', 'x', 'x'};
  // With capacity 0 nothing is written, not even a terminator; a null buffer with a nonzero size
  // is also tolerated.
  EXPECT_EQ(q35_gpu_probe(0, &info_, untouched, 0), -1);
  EXPECT_EQ(std::string(untouched, 4), "xxxx");
  EXPECT_EQ(q35_gpu_probe(0, &info_, nullptr, 512), -1);

  info_.struct_size = sizeof(RuntimeInfo);
  // A missing message buffer does not keep a valid probe from succeeding.
  EXPECT_EQ(q35_gpu_probe(0, &info_, nullptr, 0), 0);
  EXPECT_STREQ(info_.device_name, "Test iGPU");
}

TEST_F(QwenDeviceProbe, LongTextsAreCutToTheirFields) {
  emu::DeviceConfig long_texts = config_;
  long_texts.name = std::string(200, 'n');
  long_texts.arch = "gfx1152:sramecc-:xnack-:extra-features";
  configure(long_texts);
  ASSERT_EQ(probe(0), 0);
  // The name field keeps at most 127 characters and the architecture field 31, each followed by a
  // terminator, so a 200-character name and a 128-character name both come back as 127.
  EXPECT_EQ(std::string(info_.device_name), std::string(127, 'n'));
  EXPECT_EQ(std::string(info_.gpu_arch), long_texts.arch.substr(0, 31));

  long_texts.name = std::string(128, 'm');
  long_texts.arch = "gfx1152:xnack-";
  configure(long_texts);
  ASSERT_EQ(probe(0), 0);
  EXPECT_EQ(std::string(info_.device_name), std::string(127, 'm'));
  EXPECT_EQ(std::string(info_.gpu_arch), "gfx1152:xnack-");
}

TEST_F(QwenDeviceProbe, DriverReadsTheRecordOrNamesTheFailure) {
  auto probe = qwen_runtime_probe(0);
  ASSERT_TRUE(probe) << probe.error().message;
  EXPECT_EQ(probe->device_name, "Test iGPU");
  EXPECT_EQ(probe->gpu_arch, "gfx1152");
  EXPECT_EQ(probe->device_count, 1);
  EXPECT_EQ(probe->selected_device, 0);
  EXPECT_EQ(probe->total_global_mem, uint64_t{24} << 30);

  // Device 3 is out of range, and the wrapper reports it as ExecutionFailed with the probe's
  // message after a fixed prefix.
  auto failed = qwen_runtime_probe(3);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message,
            "Qwen runtime probe failed: selected HIP device is out of range");
  EXPECT_EQ(failed.error().kind, NativeErrorKind::ExecutionFailed);
}

}  // namespace
}  // namespace parvelin::qwen35moe
