// Structured log events of the engine worker: a level, a fixed message text and named fields in a
// fixed order. Events go to a replaceable process-wide sink; the default writes one line per event
// at info level and above to standard output.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace parvelin::serve {

enum class LogLevel : uint8_t { Debug, Info, Warn, Error };

using LogValue = std::variant<std::string, uint64_t, double>;

struct LogField {
  std::string name;
  LogValue value;
};

struct LogEvent {
  LogLevel level = LogLevel::Info;
  std::string message;
  std::vector<LogField> fields;

  // The field's value, or nullptr when the event has none of that name.
  const LogValue* field(std::string_view name) const;
};

using LogSink = std::function<void(const LogEvent&)>;

void log_event(LogEvent event);

// Installs `sink` for every later event; an empty sink restores the default. Returns the previous.
LogSink set_log_sink(LogSink sink);

// One line: level, message, then name=value per field (texts quoted).
std::string format_log_event(const LogEvent& event);

}  // namespace parvelin::serve
