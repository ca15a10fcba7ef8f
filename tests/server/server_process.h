// The server program as a child process of a test: started with arguments and extra environment,
// its standard output and error kept in files, signalled, awaited with a bound, and measured.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/temp_dir.h"

namespace parvelin::testing {

using Environment = std::vector<std::pair<std::string, std::string>>;

class ServerProcess {
 public:
  // Runs `program` with `args`; NO_COLOR is set so that log lines read plainly.
  ServerProcess(const std::string& program, const std::vector<std::string>& args,
                const Environment& env = {});
  // Kills a child that is still running.
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  pid_t pid() const { return pid_; }
  std::string out() const;
  std::string err() const;
  // Whether standard output holds `text` within `limit` (false at once when the process ended
  // without writing it).
  bool wait_for_output(std::string_view text, std::chrono::milliseconds limit);
  void signal(int signo) const;
  // The exit status, or none when the process did not end within `limit` (or ended by a signal).
  std::optional<int> wait_exit(std::chrono::milliseconds limit);
  bool running();
  // Resident memory in KiB, from /proc: all of it, and its anonymous part (heap and stacks).
  uint64_t rss_kib() const;
  uint64_t anon_rss_kib() const;
  // The largest resident memory the process has had.
  uint64_t peak_rss_kib() const;

 private:
  uint64_t status_kib(std::string_view field) const;

  TempDir dir_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// A port on 127.0.0.1 that nothing listens on right now.
uint16_t free_port();

}  // namespace parvelin::testing
