// Shared pieces of the worker's tests: a log capture and a compact text form of generation events.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "serve/worker/generation.h"
#include "serve/worker/worker_log.h"

namespace parvelin::serve::testing {

// Collects every log event while alive.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();

  std::vector<LogEvent> events() const;
  // The messages logged, in order.
  std::vector<std::string> messages() const;
  // The last event with this message; fails the test when there is none.
  LogEvent last(const std::string& message) const;

 private:
  mutable std::mutex mutex_;
  std::vector<LogEvent> events_;
  LogSink previous_;
};

std::string text_field(const LogEvent& event, const std::string& name);
uint64_t count_field(const LogEvent& event, const std::string& name);

// "prompt:3", "token:x", "finished:eos", "finished:length", "error:<text>".
std::string describe(const GenerationEvent& event);
std::vector<std::string> describe(const std::vector<GenerationEvent>& events);

}  // namespace parvelin::serve::testing
