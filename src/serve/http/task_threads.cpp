#include "serve/http/task_threads.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace parvelin::serve {
namespace {

// Long enough to carry a steady stream of requests from one to the next, short enough that the
// threads of a burst go away soon after it.
constexpr std::chrono::seconds kIdleLinger{20};

struct TaskThreads {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> handed_over;  // each promised to one idle thread
  size_t idle = 0;
};

// Never destroyed: idle threads may still wait on it while the process exits.
TaskThreads& task_threads() {
  static TaskThreads* threads = new TaskThreads;
  return *threads;
}

void task_loop(std::function<void()> task) {
  TaskThreads& threads = task_threads();
  for (;;) {
    task();
    task = nullptr;  // what the task held is released before the thread waits
    std::unique_lock lock(threads.mutex);
    ++threads.idle;
    threads.wake.wait_for(lock, kIdleLinger, [&] { return !threads.handed_over.empty(); });
    --threads.idle;
    if (threads.handed_over.empty()) return;
    task = std::move(threads.handed_over.front());
    threads.handed_over.pop_front();
  }
}

}  // namespace

void run_task(std::function<void()> task) {
  TaskThreads& threads = task_threads();
  {
    std::lock_guard lock(threads.mutex);
    if (threads.idle > threads.handed_over.size()) {
      threads.handed_over.push_back(std::move(task));
      threads.wake.notify_one();
      return;
    }
  }
  std::thread(task_loop, std::move(task)).detach();
}

size_t idle_task_threads() {
  TaskThreads& threads = task_threads();
  std::lock_guard lock(threads.mutex);
  return threads.idle - threads.handed_over.size();
}

}  // namespace parvelin::serve
