/*
 * Turns SIGINT and SIGTERM into a shutdown cause: the handler only writes a byte to a process-wide
 * pipe, and a watcher thread reads it and fires the trigger, which keeps the first cause. The
 * destructor restores the default handlers it replaced, then wakes the watcher with a quit byte,
 * joins it and closes the pipe.
 */
#include "server/shutdown_trigger.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace parvelin::server {
namespace {

// The handler may only write; the watcher thread does the rest. One process-wide pipe.
std::atomic<int> signal_pipe{-1};

constexpr char kQuit = 0;
constexpr char kSignalled = 1;

void on_signal(int) {
  // Saved and restored because the write may change errno in the interrupted code.
  const int saved = errno;
  const int fd = signal_pipe.load();
  if (fd >= 0) (void)!::write(fd, &kSignalled, 1);
  errno = saved;
}

bool install(int signo) {
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  return sigaction(signo, &action, nullptr) == 0;
}

void restore(int signo) {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signo, &action, nullptr);
}

}  // namespace

void ShutdownTrigger::fire(ShutdownCause cause) {
  {
    std::lock_guard lock(mutex_);
    if (cause_) return;
    cause_ = cause;
  }
  fired_.notify_all();
}

ShutdownCause ShutdownTrigger::wait() {
  std::unique_lock lock(mutex_);
  fired_.wait(lock, [this] { return cause_.has_value(); });
  return *cause_;
}

ShutdownSignals::ShutdownSignals(ShutdownTrigger& trigger) {
  // Without a pipe no signal can be seen, so serving is ended at once as if signalled.
  if (::pipe2(pipe_, O_CLOEXEC) != 0) {
    trigger.fire(ShutdownCause::kSignal);
    return;
  }
  signal_pipe.store(pipe_[1]);
  watcher_ = std::thread([this, &trigger] {
    char byte = kQuit;
    for (;;) {
      const ssize_t n = ::read(pipe_[0], &byte, 1);
      if (n < 0 && errno == EINTR) continue;
      // End of file, a read error or the quit byte ends the watcher; any other byte fires again,
      // which the trigger ignores after the first.
      if (n <= 0 || byte == kQuit) return;
      trigger.fire(ShutdownCause::kSignal);
    }
  });
  installed_int_ = install(SIGINT);
  installed_term_ = install(SIGTERM);
  if (!installed_int_) trigger.fire(ShutdownCause::kSignal);
}

ShutdownSignals::~ShutdownSignals() {
  if (installed_int_) restore(SIGINT);
  if (installed_term_) restore(SIGTERM);
  signal_pipe.store(-1);
  if (watcher_.joinable()) {
    (void)!::write(pipe_[1], &kQuit, 1);
    watcher_.join();
  }
  for (int fd : pipe_) {
    if (fd >= 0) ::close(fd);
  }
}

}  // namespace parvelin::server
