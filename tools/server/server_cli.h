// The server's command line: the run configuration given by the operator, parsed into `Args`.
// Checks that need a value's meaning (empty API key, zero queue depth, which model path wins)
// belong to start-up, not here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace parvelin::server {

// The reviewed run presets, in their fixed order; each names a preset file of the data directory.
enum class PresetName { kExact, kBalanced, kFast, kDemo };

std::string_view preset_name_text(PresetName preset);

// Read when --api-key is absent.
inline constexpr const char* kApiKeyEnv = "PARVELIN_API_KEY";

// Field order is the order of the options in the help text.
struct Args {
  std::optional<std::filesystem::path> model;
  PresetName preset = PresetName::kBalanced;
  std::string host = "127.0.0.1";
  uint16_t port = 8099;
  std::optional<std::string> api_key;
  std::vector<std::string> cors_origins;
  size_t queue_depth = 32;
  bool inspect_model = false;
  bool verify_model_sha256 = false;
  std::optional<uint32_t> context_size;
  std::optional<int32_t> device;
  std::optional<uint64_t> cache_mb;
  std::optional<uint64_t> cache_reserve_mb;
  std::optional<std::filesystem::path> model_dir;
  std::optional<std::filesystem::path> gguf;
  std::optional<std::string> model_id;
};

// The process ends without running: help or version printed (status 0), or a command-line
// error reported on the error stream (status 2).
struct ArgsExit {
  int status = 0;
};

using ArgsOutcome = std::variant<Args, ArgsExit>;

// argv[0] is the program name. Help and version texts go to out, parse errors with a usage line
// to err. PARVELIN_API_KEY is read from the process environment.
ArgsOutcome parse_args(const std::vector<std::string>& argv, std::ostream& out, std::ostream& err);

// Parses the process arguments and environment; ends the process on help, version or an error.
Args parse_process_args(int argc, const char* const* argv);

}  // namespace parvelin::server
