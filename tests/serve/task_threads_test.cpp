#include "serve/http/task_threads.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

namespace parvelin::serve {
namespace {

using namespace std::chrono_literals;

// Runs |count| tasks that each wait until all of them have started (so none can wait behind
// another) and returns the threads they ran on; empty when they did not all start within 10 s.
std::set<std::thread::id> run_together(int count) {
  std::mutex mutex;
  std::condition_variable changed;
  int started = 0, ended = 0;
  std::set<std::thread::id> threads;
  for (int i = 0; i < count; ++i) {
    run_task([&] {
      std::unique_lock lock(mutex);
      ++started;
      threads.insert(std::this_thread::get_id());
      changed.notify_all();
      changed.wait_for(lock, 10s, [&] { return started == count; });
      ++ended;
      changed.notify_all();
    });
  }
  std::unique_lock lock(mutex);
  changed.wait(lock, [&] { return ended == count; });
  if (started != count || threads.size() != static_cast<size_t>(count)) return {};
  return threads;
}

TEST(TaskThreads, BlockedTasksNeverWaitForEachOtherAndEndedOnesCarryTheNext) {
  const std::set<std::thread::id> first = run_together(8);
  ASSERT_EQ(first.size(), 8u) << "tasks waited behind blocked ones";
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (idle_task_threads() < 8 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_GE(idle_task_threads(), 8u);

  const std::set<std::thread::id> second = run_together(8);
  ASSERT_EQ(second.size(), 8u);
  for (const std::thread::id& id : second) {
    EXPECT_TRUE(first.count(id)) << "a new thread was made while idle ones waited";
  }
}

}  // namespace
}  // namespace parvelin::serve
