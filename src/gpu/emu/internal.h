// Shared state of the emulated runtime, visible only to its own sources.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "gpu/emu/control.h"
#include "gpu/emu/types.h"

namespace parvelin::emu::detail {

// Stores `code` as the calling thread's last error (unless it is hipSuccess) and returns it.
hipError_t record_error(hipError_t code);

// The injected failure for the named call, if one is pending; consumes it.
std::optional<hipError_t> take_injected_failure(std::string_view hip_function_name);
void clear_injected_failures();

// Entry guard of every runtime call: an injected failure is returned before anything happens.
#define PARVELIN_EMU_ENTRY(name)                                                \
  do {                                                                          \
    if (auto injected = ::parvelin::emu::detail::take_injected_failure(name)) { \
      return ::parvelin::emu::detail::record_error(*injected);                  \
    }                                                                           \
  } while (false)

DeviceConfig active_config();
uint64_t total_device_memory();
bool valid_device(int device);
void reset_device_config();

}  // namespace parvelin::emu::detail

struct ihipStream_t {
  static constexpr uint32_t kAlive = 0x5354524du;
  std::atomic<uint32_t> magic{kAlive};
  unsigned flags = 0;
  std::mutex order;                   // held while an operation of this stream executes
  std::atomic<int> pending_fault{0};  // the first launch fault not yet reported by a sync
};

struct ihipEvent_t {
  static constexpr uint32_t kAlive = 0x45564e54u;
  std::atomic<uint32_t> magic{kAlive};
  unsigned flags = 0;
  std::mutex mutex;
  bool recorded = false;
  std::chrono::steady_clock::time_point time;
};

namespace parvelin::emu::detail {

using Stream = ::ihipStream_t;
using Event = ::ihipEvent_t;

// The stream behind a handle (the null stream for nullptr), or nullptr for a dead handle.
Stream* resolve_stream(hipStream_t stream);
// Remembers a launch fault for the next synchronisation of the stream.
void post_stream_fault(Stream& stream, hipError_t code);
// Drops every pending stream fault (reset()).
void clear_stream_faults();
// Takes and clears a pending fault of any stream (device synchronisation).
hipError_t take_any_stream_fault();

void note_fault_message(const std::string& message);
void clear_fault_message();
void clear_launch_records();
void clear_last_error();

}  // namespace parvelin::emu::detail
