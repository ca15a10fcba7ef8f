// Test controls of the emulated device: its configuration, failure injection and the launch
// record. Only tests and tools include this; GPU code sees the plain HIP interface.
//
// Environment (read once, when the runtime is first used; reset() returns the device to the
// first three):
//   PARVELIN_EMU_DEVICE_MEMORY_MB  total device memory in MiB (default: half of MemAvailable)
//   PARVELIN_EMU_DISCRETE=1        report a discrete device (integrated attribute 0)
//   PARVELIN_EMU_DEVICE_NAME       device name (default "AMD Radeon Graphics")
//   PARVELIN_EMU_WORKERS           worker threads that run blocks besides the launching
//                                  thread (default: hardware threads - 1)
//   PARVELIN_EMU_STACK_KB          stack of one GPU thread in KiB (default 320: the device
//                                  compiler's 256 KiB limit per thread plus room for the
//                                  emulator's own frames)
//
// Launch faults (geometry or shared memory out of limits, an invalid stream) fail with
// hipErrorInvalidConfiguration or hipErrorInvalidResourceHandle; faults while running (a barrier
// or wave collective that not every thread reaches, a bad shuffle width) fail with
// hipErrorLaunchFailure. Either way nothing more of the grid runs, hipGetLastError on the
// launching thread reports the code, the next hipStreamSynchronize of the stream (and
// hipDeviceSynchronize) report it once, and a line beginning "emu: " goes to standard error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "gpu/emu/types.h"

namespace parvelin::emu {

struct DeviceConfig {
  std::string name = "AMD Radeon Graphics";
  // A real device may add feature suffixes after a colon ("gfx1152:xnack-"); the emulated one
  // says what it is there, and comparisons of the architecture take the text before the colon.
  std::string arch = "gfx1152:emulated";
  uint64_t total_memory_bytes = 0;  // 0: half of /proc/meminfo MemAvailable
  bool integrated = true;
  int warp_size = 32;  // what the device reports; kernels always run in waves of 32
  int device_count = 1;
};

void configure_device(const DeviceConfig& config);
DeviceConfig device_config();

// Defaults (with the environment applied), no injected failures, record mode off, records and
// pending stream faults dropped, the calling thread's last error cleared. Allocations are kept.
void reset();

// The next `count` calls of the named runtime function fail with `code` and do nothing else.
// Launches are named "hipLaunchKernel".
void inject_failure(std::string_view hip_function_name, hipError_t code, int count = 1);
void clear_failures();

enum class RecordMode { Off, RecordAndRun, RecordOnly };
void set_record_mode(RecordMode mode);

struct LaunchRecord {
  std::string kernel;  // as written at the launch, without surrounding parentheses
  dim3 grid;
  dim3 block;
  size_t dynamic_shared_bytes = 0;
  hipStream_t stream = nullptr;
};

// Returns the launches recorded since the last call and clears them.
std::vector<LaunchRecord> take_launch_records();

// The message of the most recent launch fault on any thread ("" when none since reset()).
std::string last_fault_message();

// Bytes currently held by hipMalloc.
uint64_t device_bytes_in_use();

// Stacks of GPU threads currently held by running blocks; 0 whenever no launch is running.
uint64_t fiber_stacks_in_use();

}  // namespace parvelin::emu
