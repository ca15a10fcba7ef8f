#include "server/server_logging.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/text.h"

namespace parvelin::server {
namespace {

const char* level_colour(serve::LogLevel level) {
  switch (level) {
    case serve::LogLevel::Debug:
      return "\x1b[34m";
    case serve::LogLevel::Info:
      return "\x1b[32m";
    case serve::LogLevel::Warn:
      return "\x1b[33m";
    case serve::LogLevel::Error:
      return "\x1b[31m";
  }
  return "";
}

}  // namespace

std::optional<serve::LogLevel> parse_log_filter(std::string_view text) {
  std::string level(trim(text));
  for (char& c : level) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (level == "debug" || level == "trace") return serve::LogLevel::Debug;
  if (level == "info") return serve::LogLevel::Info;
  if (level == "warn") return serve::LogLevel::Warn;
  if (level == "error") return serve::LogLevel::Error;
  return std::nullopt;
}

void install_server_logger() {
  serve::LogLevel lowest = serve::LogLevel::Info;
  if (const char* filter = std::getenv(kLogFilterEnv)) {
    lowest = parse_log_filter(filter).value_or(serve::LogLevel::Info);
  }
  const char* no_color = std::getenv("NO_COLOR");
  const bool colour = no_color == nullptr || *no_color == '\0';
  serve::set_log_sink([lowest, colour](const serve::LogEvent& event) {
    if (event.level < lowest) return;
    std::string line = serve::format_log_event(event);
    if (colour) {
      const size_t level_end = line.find(' ');
      line = std::string(level_colour(event.level)) + line.substr(0, level_end) + "\x1b[0m" +
             line.substr(level_end);
    }
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  });
}

}  // namespace parvelin::server
