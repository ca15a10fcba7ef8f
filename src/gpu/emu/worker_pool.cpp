/*
 * Runs the blocks of one grid on the calling thread and, once that thread has spent a while alone,
 * also on a pool of helper threads that is created on first need. A GridJob hands out block
 * indices through an atomic counter, so any number of threads can share it. The pool keeps a queue
 * of job pointers under one mutex, and helpers join whichever job is at the front. The caller
 * posts the job, keeps working on it, then retires it, waiting until no helper still holds the
 * pointer.
 */
#include "gpu/emu/worker_pool.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <thread>
#include <vector>

namespace parvelin::emu::detail {
namespace {

// PARVELIN_EMU_WORKERS, read in base 10, overrides the count, and text that is not a number gives
// 0, meaning no helpers. Otherwise the count is one fewer than the hardware threads, because the
// caller runs blocks too: 8 hardware threads give 7 helpers, and an unknown count (0) is raised to
// 1 and gives none.
unsigned configured_workers() {
  if (const char* text = std::getenv("PARVELIN_EMU_WORKERS"); text != nullptr && *text) {
    return static_cast<unsigned>(std::strtoul(text, nullptr, 10));
  }
  const unsigned hardware = std::max(1u, std::thread::hardware_concurrency());
  return hardware - 1;
}

class WorkerPool {
 public:
  WorkerPool() : size_(configured_workers()) {
    threads_.reserve(size_);
    for (unsigned i = 0; i < size_; ++i) threads_.emplace_back([this] { loop(); });
  }

  ~WorkerPool() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    work_ready_.notify_all();
    for (std::thread& t : threads_) t.join();
  }

  unsigned size() const { return size_; }

  void post(GridJob& job, uint64_t blocks) {
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(&job);
    }
    // The caller is already one runner, so at most blocks - 1 helpers are worth waking; for
    // example, 4 blocks with 7 workers wake 3.
    const uint64_t wanted = std::min<uint64_t>(blocks - 1, size_);
    if (wanted >= size_) {
      work_ready_.notify_all();
    } else {
      for (uint64_t i = 0; i < wanted; ++i) work_ready_.notify_one();
    }
  }

  // Takes the job off the queue and waits until no helper works on it any more.
  void retire(GridJob& job) {
    std::unique_lock lock(mutex_);
    remove(job);
    helper_left_.wait(lock, [&] { return job.helpers == 0; });
  }

 private:
  void remove(GridJob& job) {
    auto it = std::find(jobs_.begin(), jobs_.end(), &job);
    if (it != jobs_.end()) jobs_.erase(it);
  }

  void loop() {
    std::unique_lock lock(mutex_);
    while (true) {
      work_ready_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      if (stopping_) return;
      // The job stays queued, so several helpers can join it. helpers is raised before the unlock,
      // so retire cannot see zero while this thread is still running the job.
      GridJob* job = jobs_.front();
      ++job->helpers;
      lock.unlock();
      job->work();
      lock.lock();
      // Dropping a finished or failed job lets idle helpers move on to the next one; remove
      // ignores a job that has already been taken off.
      if (job->exhausted() || job->failed()) remove(*job);
      if (--job->helpers == 0) helper_left_.notify_all();
    }
  }

  const unsigned size_;
  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable helper_left_;
  std::deque<GridJob*> jobs_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

WorkerPool& pool() {
  static WorkerPool instance;
  return instance;
}

}  // namespace

bool GridJob::work_one() {
  if (failed()) return false;
  // Even with relaxed ordering, the fetch_add gives each index to exactly one thread. The counter
  // may run past blocks_ once every block has been claimed.
  const uint64_t block = next_.fetch_add(1, std::memory_order_relaxed);
  if (block >= blocks_) return false;
  std::string message;
  if (run_block_(block, message)) return true;
  std::lock_guard lock(fault_mutex_);
  // Only the first failure message is kept; later failures only set the flag again.
  if (!failed_.load(std::memory_order_relaxed)) fault_ = std::move(message);
  failed_.store(true, std::memory_order_release);
  return false;
}

void GridJob::work() {
  while (work_one()) {
  }
}

void run_with_helpers(GridJob& job, uint64_t blocks) {
  if (blocks < 2) {
    job.work();
    return;
  }
  // A grid that finishes within 50 microseconds never wakes the pool and never causes it to be
  // created.
  constexpr auto kAloneFor = std::chrono::microseconds(50);
  const auto start = std::chrono::steady_clock::now();
  while (job.work_one()) {
    if (std::chrono::steady_clock::now() - start < kAloneFor || job.exhausted()) continue;
    WorkerPool& workers = pool();
    // With no workers the loop is left, and the job is finished alone by the work() call below.
    if (workers.size() == 0) break;
    workers.post(job, blocks);
    job.work();
    workers.retire(job);
    return;
  }
  job.work();
}

}  // namespace parvelin::emu::detail
