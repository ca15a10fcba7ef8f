/*
 * Formats log events and dispatches them to a process-wide sink stored in a function-local static
 * with its own mutex. log_event copies the sink under the lock and calls it outside the lock. As a
 * result, a sink that logs again or calls set_log_sink does not deadlock.
 */
#include "serve/worker/worker_log.h"

#include <cstdio>
#include <mutex>
#include <utility>

#include "common/format.h"

namespace parvelin::serve {
namespace {

std::mutex& sink_mutex() {
  static std::mutex mutex;
  return mutex;
}

LogSink& current_sink() {
  static LogSink sink;
  return sink;
}

std::string_view level_text(LogLevel level) {
  switch (level) {
    case LogLevel::Debug:
      return "DEBUG";
    case LogLevel::Info:
      return "INFO";
    case LogLevel::Warn:
      return "WARN";
    case LogLevel::Error:
      return "ERROR";
  }
  // Reached only for a value outside the four enumerators, which then prints as INFO.
  return "INFO";
}

std::string value_text(const LogValue& value) {
  if (const auto* text = std::get_if<std::string>(&value)) return debug_quote(*text);
  if (const auto* count = std::get_if<uint64_t>(&value)) return std::to_string(*count);
  // Any value that is neither a string nor an integer is a double.
  return display_float(std::get<double>(value));
}

void default_sink(const LogEvent& event) {
  // Only the default sink drops debug events; an installed sink receives every level.
  if (event.level == LogLevel::Debug) return;
  std::string line = format_log_event(event);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stdout);
  // Flushing after each line makes it appear at once, even when stdout is buffered.
  std::fflush(stdout);
}

}  // namespace

const LogValue* LogEvent::field(std::string_view name) const {
  for (const auto& f : fields) {
    if (f.name == name) return &f.value;
  }
  return nullptr;
}

std::string format_log_event(const LogEvent& event) {
  std::string line(level_text(event.level));
  line += ' ';
  line += event.message;
  for (const auto& f : event.fields) {
    line += ' ';
    line += f.name;
    line += '=';
    line += value_text(f.value);
  }
  return line;
}

void log_event(LogEvent event) {
  LogSink sink;
  {
    std::lock_guard lock(sink_mutex());
    // The copy keeps the sink alive for this call even if another thread replaces it meanwhile.
    sink = current_sink();
  }
  if (sink) {
    sink(event);
  } else {
    default_sink(event);
  }
}

LogSink set_log_sink(LogSink sink) {
  std::lock_guard lock(sink_mutex());
  // The previous sink is returned, so a caller can install its own and later put the old one back.
  return std::exchange(current_sink(), std::move(sink));
}

}  // namespace parvelin::serve
