// The command-line options the programs share, each defined once: its name, its value name and,
// for the resource sizes, the rule its value follows. A program adds the ones it takes, with the
// help text that fits it.
#pragma once

#include <CLI/CLI.hpp>
#include <functional>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "common/parse_decimal.h"

namespace parvelin::launch {

struct SharedOption {
  const char* name;
  const char* value_name;
};

inline constexpr SharedOption kModelOption{"--model", "MODEL"};
inline constexpr SharedOption kPresetOption{"--preset", "PRESET"};
inline constexpr SharedOption kCacheMbOption{"--cache-mb", "CACHE_MB"};
inline constexpr SharedOption kCacheReserveMbOption{"--cache-reserve-mb", "CACHE_RESERVE_MB"};
inline constexpr SharedOption kDeviceOption{"--device", "DEVICE"};
inline constexpr SharedOption kFreqProfileOption{"--freq-profile", "FREQ_PROFILE"};

inline constexpr const char* kModelHelp = "Unified .parvelin.gguf model image";
inline constexpr const char* kCacheReserveMbHelp =
    "Override the memory reserve outside the expert cache, in MiB";
inline constexpr const char* kNoFreqProfileHelp =
    "Intentionally run without a cache-seeding frequency profile";

template <class T>
CLI::Option* add_shared_option(CLI::App& app, const SharedOption& option, T& field,
                               const std::string& help) {
  return app.add_option(option.name, field, help)->type_name(option.value_name);
}

inline CLI::Option* add_no_freq_profile_flag(CLI::App& app, bool& field) {
  return app.add_flag("--no-freq-profile", field, kNoFreqProfileHelp);
}

// Checks the text and rewrites it to the plain decimal form that the typed conversion reads; the
// message names T's range.
template <class T>
CLI::Validator decimal_in_range() {
  std::string range = std::to_string(std::numeric_limits<T>::min()) + " to " +
                      std::to_string(std::numeric_limits<T>::max());
  return CLI::Validator(
      [range](std::string& text) -> std::string {
        auto value = parse_decimal<T>(text);
        if (!value) return "invalid value '" + text + "': expected an integer from " + range;
        text = std::to_string(*value);
        return {};
      },
      "");
}

// The option's value when the command line gave it.
template <class T>
std::optional<T> given(const CLI::Option* option, const T& value) {
  return option->count() > 0 ? std::optional<T>(value) : std::nullopt;
}

// Parses the process arguments; argv[0] is the program name.
inline void parse_arguments(CLI::App& app, const std::vector<std::string>& argv) {
  // The parser takes the arguments last first.
  std::vector<std::string> reversed(argv.rbegin(), argv.rend() - (argv.empty() ? 0 : 1));
  app.parse(reversed);
}

// A command-line error as every program reports it: the message, the usage line, a pointer to
// the help.
inline void print_usage_error(std::ostream& err, std::string_view message, std::string_view usage) {
  err << "error: " << message << "\n\nUsage: " << usage
      << "\n\nFor more information, try '--help'.\n";
}

// Parses the process arguments and deals with what ends a run before it starts: help and version
// texts go to `out` (status 0), a command-line error goes to `err` with the usage line (status 2).
// `long_help`, when given, makes the text --help prints, -h printing the short one.
inline std::optional<int> parse_command_line(CLI::App& app, const std::vector<std::string>& argv,
                                             std::ostream& out, std::ostream& err,
                                             std::string_view usage,
                                             const std::function<std::string()>& long_help = {}) {
  try {
    parse_arguments(app, argv);
  } catch (const CLI::CallForAllHelp&) {
    out << (long_help ? long_help() : app.help());
    return 0;
  } catch (const CLI::CallForHelp&) {
    out << app.help();
    return 0;
  } catch (const CLI::CallForVersion& e) {
    out << e.what() << '\n';
    return 0;
  } catch (const CLI::ParseError& e) {
    print_usage_error(err, e.what(), usage);
    return 2;
  }
  return std::nullopt;
}

}  // namespace parvelin::launch
