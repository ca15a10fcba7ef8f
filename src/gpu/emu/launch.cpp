// Kernel launch: geometry checks, the launch record, and running the grid.
#include "gpu/emu/launch.h"

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "gpu/emu/block_runner.h"
#include "gpu/emu/fiber_stack.h"
#include "gpu/emu/internal.h"
#include "gpu/emu/worker_pool.h"

namespace parvelin::emu::detail {
namespace {

// Compared with the product x*y*z, so block (32,32,2) has 2048 threads and is rejected even though
// each dimension is small.
constexpr uint64_t kMaxThreadsPerBlock = 1024;
constexpr uint64_t kMaxItemsPerDimension = 0xffffffffu;  // grid x block, per dimension

// The mode is atomic so every launch can read it without the mutex; records and last_fault are
// touched only under the mutex.
struct LaunchLog {
  std::mutex mutex;
  std::atomic<RecordMode> mode{RecordMode::Off};
  std::vector<LaunchRecord> records;
  std::string last_fault;
};

LaunchLog& launch_log() {
  static LaunchLog instance;
  return instance;
}

// "(kernel<4>)" and "HIP_KERNEL_NAME(kernel<4>)" are both recorded as "kernel<4>".
std::string kernel_name(std::string_view text) {
  // Strips surrounding spaces, tabs and newlines, then one leading HIP_KERNEL_NAME, then each
  // enclosing pair of parentheses, trimming again after each step, so "( (k) )" becomes "k".
  auto trim = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n')) {
      s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n')) {
      s.remove_suffix(1);
    }
    return s;
  };
  text = trim(text);
  constexpr std::string_view kWrapper = "HIP_KERNEL_NAME";
  if (text.substr(0, kWrapper.size()) == kWrapper) text = trim(text.substr(kWrapper.size()));
  while (text.size() >= 2 && text.front() == '(' && text.back() == ')') {
    text = trim(text.substr(1, text.size() - 2));
  }
  return std::string(text);
}

std::string dims_text(const dim3& d) {
  return "(" + std::to_string(d.x) + "," + std::to_string(d.y) + "," + std::to_string(d.z) + ")";
}

// The first geometry rule the launch breaks, or "" when it is valid.
std::string geometry_fault(const LaunchRequest& r) {
  const dim3 g = r.grid;
  const dim3 b = r.block;
  // Checks run in this order, so an empty grid is reported before an empty block, and a too-large
  // block before an oversized grid.
  if (g.x == 0 || g.y == 0 || g.z == 0) return "grid " + dims_text(g) + " is empty";
  if (b.x == 0 || b.y == 0 || b.z == 0) return "block " + dims_text(b) + " is empty";
  const uint64_t threads = uint64_t{b.x} * b.y * b.z;
  if (threads > kMaxThreadsPerBlock) {
    return "block " + dims_text(b) + " has " + std::to_string(threads) + " threads, more than 1024";
  }
  // Grid times block is multiplied in 64 bits per dimension: grid.x 4194304 with block.x 1024
  // gives 2^32 threads and fails.
  if (uint64_t{g.x} * b.x > kMaxItemsPerDimension || uint64_t{g.y} * b.y > kMaxItemsPerDimension ||
      uint64_t{g.z} * b.z > kMaxItemsPerDimension) {
    return "grid " + dims_text(g) + " of blocks " + dims_text(b) + " exceeds 2^32 - 1 threads";
  }
  if (r.dynamic_shared_bytes > kSharedMemoryLimit) {
    return "dynamic shared memory of " + std::to_string(r.dynamic_shared_bytes) +
           " bytes exceeds 65536";
  }
  return "";
}

// Prints the message to stderr, keeps it as the last fault message and passes the code to
// record_error; given a stream, the code also waits there for the next synchronisation, where
// post_stream_fault keeps only the first one.
void report_fault(const LaunchRequest& request, Stream* stream, hipError_t code,
                  const std::string& message) {
  const std::string line =
      "emu: launch of " + kernel_name(request.kernel_text) + " failed: " + message;
  std::fprintf(stderr, "%s\n", line.c_str());
  note_fault_message(line);
  record_error(code);
  if (stream != nullptr) post_stream_fault(*stream, code);
}

// The name and record are built before the lock is taken, so only the push_back runs under the
// mutex.
void record_launch(const LaunchRequest& request) {
  LaunchLog& log = launch_log();
  LaunchRecord record{kernel_name(request.kernel_text), request.grid, request.block,
                      request.dynamic_shared_bytes, request.stream};
  std::lock_guard lock(log.mutex);
  log.records.push_back(std::move(record));
}

// Turns a linear block index into coordinates with x fastest, then y, then z: in grid (4,3,2),
// index 17 gives x 1, rest 4, so y 1 and z 1.
dim3 block_coordinates(uint64_t linear, const dim3& grid) {
  const auto x = static_cast<uint32_t>(linear % grid.x);
  const uint64_t rest = linear / grid.x;
  return dim3(x, static_cast<uint32_t>(rest % grid.y), static_cast<uint32_t>(rest / grid.y));
}

}  // namespace

// An injected failure returns before anything is recorded or reported; recording comes before
// validation, so invalid launches are recorded too; an invalid stream is reported without posting
// to any stream; RecordOnly stops after validation, so nothing runs; only then is nesting checked
// and the grid run.
void submit_launch(const LaunchRequest& request) {
  if (auto injected = take_injected_failure("hipLaunchKernel")) {
    record_error(*injected);
    return;
  }
  Stream* stream = resolve_stream(request.stream);
  const RecordMode mode = launch_log().mode.load(std::memory_order_relaxed);
  if (mode != RecordMode::Off) record_launch(request);
  if (stream == nullptr) {
    report_fault(request, nullptr, hipErrorInvalidResourceHandle, "invalid stream handle");
    return;
  }
  if (const std::string fault = geometry_fault(request); !fault.empty()) {
    report_fault(request, stream, hipErrorInvalidConfiguration, fault);
    return;
  }
  if (mode == RecordMode::RecordOnly) return;
  if (inside_kernel()) {  // the device has no dynamic parallelism
    report_fault(request, stream, hipErrorLaunchFailure, "a kernel cannot launch another kernel");
    return;
  }

  const dim3 grid = request.grid;
  const uint64_t blocks = uint64_t{grid.x} * grid.y * grid.z;
  // The lambda holds request by reference; request outlives job, which is a local of this call.
  GridJob job(blocks, [&request, grid](uint64_t linear, std::string& fault) {
    return run_block(request, block_coordinates(linear, grid), fault);
  });
  {
    // Holding the stream's order mutex makes copies, memsets, event records and synchronisations
    // on the same stream from other threads wait until the grid is done.
    std::lock_guard order(stream->order);
    run_with_helpers(job, blocks);
  }
  if (job.failed()) report_fault(request, stream, hipErrorLaunchFailure, job.fault());
}

void note_fault_message(const std::string& message) {
  LaunchLog& log = launch_log();
  std::lock_guard lock(log.mutex);
  log.last_fault = message;
}

void clear_fault_message() {
  LaunchLog& log = launch_log();
  std::lock_guard lock(log.mutex);
  log.last_fault.clear();
}

void clear_launch_records() {
  LaunchLog& log = launch_log();
  std::lock_guard lock(log.mutex);
  log.records.clear();
}

}  // namespace parvelin::emu::detail

namespace parvelin::emu {

void set_record_mode(RecordMode mode) { detail::launch_log().mode.store(mode); }

// Swapping under the lock hands over every record and leaves the log empty for the next batch.
std::vector<LaunchRecord> take_launch_records() {
  detail::LaunchLog& log = detail::launch_log();
  std::lock_guard lock(log.mutex);
  std::vector<LaunchRecord> taken;
  taken.swap(log.records);
  return taken;
}

uint64_t fiber_stacks_in_use() { return detail::fiber_stacks_in_use(); }

std::string last_fault_message() {
  detail::LaunchLog& log = detail::launch_log();
  std::lock_guard lock(log.mutex);
  return log.last_fault;
}

// Puts the emulated device back to its starting state: config, injected failures, record mode,
// records, last fault, per-stream faults and the last error.
void reset() {
  detail::reset_device_config();
  detail::clear_injected_failures();
  set_record_mode(RecordMode::Off);
  detail::clear_launch_records();
  detail::clear_fault_message();
  detail::clear_stream_faults();
  detail::clear_last_error();
}

}  // namespace parvelin::emu
