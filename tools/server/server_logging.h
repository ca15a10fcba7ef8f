// The server's structured logging: every event at or above the chosen level goes to standard
// output as one line, the level coloured unless NO_COLOR asks otherwise.
#pragma once

#include <optional>
#include <string_view>

#include "serve/worker/worker_log.h"

namespace parvelin::server {

// The variable whose text chooses the lowest level written.
inline constexpr const char* kLogFilterEnv = "PARVELIN_LOG";

// "debug", "info", "warn" or "error" (any case, surrounding white space ignored); anything else
// is not a filter.
std::optional<serve::LogLevel> parse_log_filter(std::string_view text);

// The level filter (info when the variable is unset or not a filter) and the colour choice read
// from the environment.
void install_server_logger();

}  // namespace parvelin::server
