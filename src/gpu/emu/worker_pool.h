// Worker threads that help run the blocks of large grids. The launching thread runs blocks too,
// so a launch makes progress even when every worker is busy with other launches.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace parvelin::emu::detail {

// One grid being run: blocks are claimed one at a time by the launching thread and helpers.
class GridJob {
 public:
  GridJob(uint64_t blocks, std::function<bool(uint64_t, std::string&)> run_block)
      : blocks_(blocks), run_block_(std::move(run_block)) {}

  // Claims and runs blocks until none remain or one failed.
  void work();
  // Claims and runs one block; false when none remained or a block failed.
  bool work_one();
  bool exhausted() const { return next_.load(std::memory_order_relaxed) >= blocks_; }
  bool failed() const { return failed_.load(std::memory_order_acquire); }
  std::string fault() const {
    std::lock_guard lock(fault_mutex_);
    return fault_;
  }

  int helpers = 0;  // guarded by the pool's mutex

 private:
  uint64_t blocks_;
  std::function<bool(uint64_t, std::string&)> run_block_;
  std::atomic<uint64_t> next_{0};
  std::atomic<bool> failed_{false};
  mutable std::mutex fault_mutex_;
  std::string fault_;
};

// Runs `job` on the calling thread and, once it has taken longer than a worker takes to wake
// up, with the help of idle workers; returns when every block has run (or the job failed and
// every helper has left it). Small grids thus never pay for waking workers.
void run_with_helpers(GridJob& job, uint64_t blocks);

}  // namespace parvelin::emu::detail
