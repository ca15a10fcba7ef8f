/*
 * Gives worker tests a way to observe logging and events. LogCapture installs a sink that appends
 * each event under a mutex for as long as the capture lives, and restores the previous sink when
 * it is destroyed. Its readers copy the events under the lock, so a test can read while other
 * threads are still logging. The field helpers and describe turn events into plain values for
 * assertions, and they record a non-fatal test failure when a field is missing.
 */
#include "serve/worker_fixture.h"

#include <gtest/gtest.h>

namespace parvelin::serve::testing {

LogCapture::LogCapture() {
  // set_log_sink returns the sink it replaces, which is kept so the destructor can put it back.
  previous_ = set_log_sink([this](const LogEvent& event) {
    std::lock_guard lock(mutex_);
    events_.push_back(event);
  });
}

// If captures are nested, they must be destroyed in reverse order, or a sink that is no longer
// current comes back.
LogCapture::~LogCapture() { set_log_sink(previous_); }

std::vector<LogEvent> LogCapture::events() const {
  std::lock_guard lock(mutex_);
  // Returning a copy lets callers iterate without holding the lock while the sink goes on
  // appending.
  return events_;
}

std::vector<std::string> LogCapture::messages() const {
  std::vector<std::string> out;
  for (const auto& event : events()) out.push_back(event.message);
  return out;
}

LogEvent LogCapture::last(const std::string& message) const {
  const auto all = events();
  // Searching from the back yields the latest matching event.
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    if (it->message == message) return *it;
  }
  // ADD_FAILURE does not stop the test, so an empty event is returned and the caller goes on.
  ADD_FAILURE() << "no log event " << message;
  return {};
}

std::string text_field(const LogEvent& event, const std::string& name) {
  const LogValue* value = event.field(name);
  // A field of the wrong type counts as missing.
  if (!value || !std::holds_alternative<std::string>(*value)) {
    ADD_FAILURE() << "no text field " << name << " in " << event.message;
    return {};
  }
  return std::get<std::string>(*value);
}

uint64_t count_field(const LogEvent& event, const std::string& name) {
  const LogValue* value = event.field(name);
  if (!value || !std::holds_alternative<uint64_t>(*value)) {
    ADD_FAILURE() << "no count field " << name << " in " << event.message;
    return 0;
  }
  return std::get<uint64_t>(*value);
}

std::string describe(const GenerationEvent& event) {
  if (const auto* prompt = std::get_if<event::PromptTokens>(&event)) {
    return "prompt:" + std::to_string(prompt->count);
  }
  if (const auto* token = std::get_if<event::Token>(&event)) return "token:" + token->record.text;
  if (const auto* finished = std::get_if<event::Finished>(&event)) {
    return "finished:" + std::string(finish_reason_log(finished->reason));
  }
  // Every other case is taken to be event::Error; std::get throws if the variant holds any other
  // alternative.
  return "error:" + std::get<event::Error>(event).message;
}

std::vector<std::string> describe(const std::vector<GenerationEvent>& events) {
  std::vector<std::string> out;
  for (const auto& event : events) out.push_back(describe(event));
  return out;
}

}  // namespace parvelin::serve::testing
