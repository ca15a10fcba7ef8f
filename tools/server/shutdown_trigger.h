// What ends serving: an interrupt or termination signal, or the engine loader's failure. The
// first cause wins; later ones change nothing.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

namespace parvelin::server {

enum class ShutdownCause { kSignal, kLoadFailed };

class ShutdownTrigger {
 public:
  void fire(ShutdownCause cause);
  // Blocks until the first cause arrives and returns it.
  ShutdownCause wait();

 private:
  std::mutex mutex_;
  std::condition_variable fired_;
  std::optional<ShutdownCause> cause_;
};

// While alive, SIGINT and SIGTERM fire the trigger instead of ending the process. A handler for
// SIGINT that cannot be installed fires it at once; one for SIGTERM that cannot be installed
// leaves that signal unseen.
class ShutdownSignals {
 public:
  explicit ShutdownSignals(ShutdownTrigger& trigger);
  ~ShutdownSignals();
  ShutdownSignals(const ShutdownSignals&) = delete;
  ShutdownSignals& operator=(const ShutdownSignals&) = delete;

 private:
  int pipe_[2] = {-1, -1};
  bool installed_int_ = false;
  bool installed_term_ = false;
  std::thread watcher_;
};

}  // namespace parvelin::server
